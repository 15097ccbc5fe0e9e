// A network and a clock for testing the exchange engine in process: time
// moves only when the engine waits, and every datagram arrives at the
// virtual time a schedule gives it, so that a run is exact, repeatable and
// takes no real time. For tests and fuzz targets only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "device_side.h"
#include "exchange_engine.h"
#include "udp_channel.h"

/// The IPv4 address `dotted` ("127.0.0.2"), in network byte order.
std::uint32_t Ipv4(const char* dotted);

/// A clock whose time moves only when told.
class VirtualClock : public EngineClock {
 public:
  /// Unix time at virtual time 0, in ms.
  static constexpr long long kUnixAtZeroMs = 1'700'000'000'000;
  /// Starts at `startMs`.
  explicit VirtualClock(long long startMs) : now_(startMs) {}
  /// The virtual time.
  long long NowMs() override { return now_; }
  /// The virtual time in microseconds: whole milliseconds.
  long long NowUs() override { return now_ * 1000; }
  /// kUnixAtZeroMs plus the virtual time.
  long long UnixMs() override { return kUnixAtZeroMs + now_; }
  /// Moves the time on to `ms`; an earlier `ms` leaves it where it is.
  void AdvanceTo(long long ms);

 private:
  std::atomic<long long> now_;
};

/// A frame the engine sent.
struct SentFrame {
  long long atMs = 0;
  TargetDevice device;
  std::string bytes;
  std::size_t index = 0;  ///< how many frames went to a device of this name before
};

/// A datagram on its way to the engine.
struct FakeDatagram {
  long long atMs = 0;        ///< when it reaches the receive queue
  std::string bytes;         ///< its bytes, exactly (an empty string: an empty datagram)
  std::uint32_t sender = 0;  ///< network byte order
  unsigned senderPort = 0;
  int port = 0;  ///< the local port it comes to
};

/// A device's answer to a frame: `bytes` after `delayMs`, from the device's
/// address (or `sender` when not 0) to its WPORT (or `port` when not 0).
struct FakeReply {
  long long delayMs = 0;
  std::string bytes;
  std::uint32_t sender = 0;
  int port = 0;
};

/// The host that fake transports share, as processes on one host share
/// it: the letters each reply port keeps for the next process to use it,
/// by port and device address. A fake transport with none shares nothing.
struct FakeHost {
  std::map<std::pair<int, std::uint32_t>, LetterLedger> letters;
};

/// A port let go, and when.
struct ClosedPort {
  long long atMs = 0;
  int port = 0;
};

/// How the devices answer: the replies to one frame, in any number.
using FakeResponder = std::function<std::vector<FakeReply>(const SentFrame& frame)>;

/// The transport's calls that can be made to fail.
enum class FakeCall { kOpenPorts, kSend, kWait, kTake };

/// A call made to fail: the `nth` (from 0) call of `call`, or every one
/// when `nth` is kEveryCall, counted among the calls for the device named
/// `device` when one is named (OpenPorts and Send), returns `status`. Takes count only when a datagram waits.
/// The layer's own statuses read the same on every system ("no such channel").
constexpr std::size_t kEveryCall = static_cast<std::size_t>(-1);
struct FakeFailure {
  FakeCall call = FakeCall::kSend;
  std::size_t nth = 0;
  std::string device;
  int status = kUDPBadChannel;
};

/// The `nth` call of `call` fails (of those for the device `device` when named).
FakeFailure FailedCall(FakeCall call, std::size_t nth = 0, std::string device = "");

/// An ExchangeTransport on a schedule: it records each frame sent, asks
/// the responder for the replies, and queues each datagram when the
/// virtual clock reaches its time. A wait without limit with nothing to
/// come would never end: it aborts, saying so.
class FakeTransport : public ExchangeTransport {
 public:
  /// Runs on `clock`; devices answer by `responder` (none: silence).
  FakeTransport(VirtualClock* clock, FakeResponder responder);

  /// Opening local port `port` fails with the UDP layer's `status` from
  /// now on; 0 lets it open again.
  void FailPort(int port, int status) {
    if (status == 0) {
      failing_.erase(port);
    } else {
      failing_[port] = status;
    }
  }
  /// Every receive queue holds `room` datagrams (64 unless told).
  void SetRoom(int room) { room_ = room; }
  /// Queues `datagram` at its time, whoever sent it.
  void Schedule(const FakeDatagram& datagram);
  /// Takes back the datagrams still to come for which `drop` is true.
  void Unschedule(const std::function<bool(const FakeDatagram&)>& drop);
  /// The frames sent so far, in order.
  const std::vector<SentFrame>& Sent() const { return sent_; }
  /// The datagrams queued so far (those lost to a full queue left out), in order.
  const std::vector<FakeDatagram>& Queued() const { return queued_; }
  /// Datagrams lost: their queue was full or their port not open.
  std::size_t Lost() const { return lost_; }

  // Failures on request. A failed OpenPorts opens nothing and says why in
  // one line; a failed Send sends nothing and is not in Sent(); a failed
  // Wait returns at once, the clock where it was; a failed Take takes
  // nothing and names the port of the datagram it leaves queued. Takes
  // are counted only when a datagram is queued.
  /// Makes the call `failure` names fail.
  void Fail(const FakeFailure& failure) { failures_.push_back(failure); }
  /// Runs `action` within the engine's wait once the virtual clock reaches
  /// `atMs` (a Stop from another thread, say); the wait ends then.
  void At(long long atMs, std::function<void()> action);

  int OpenPorts(const TargetDevice& device, std::string* why) override;
  /// The same as OpenPorts here, its failures too.
  int ReservePorts(const TargetDevice& device, std::string* why) override;
  int ReceiveRoom(int wport) override;
  int Send(const TargetDevice& device, const char* frame, std::size_t size) override;
  int Wait(long long untilMs) override;
  int Take(Datagram* datagram) override;
  void Wake() override { woken_ = true; }

  // The letters shared with the host's other processes.

  /// Keeps the reply ports' letters in `host`, which outlives this.
  void ShareHost(FakeHost* host) { host_ = host; }
  /// The ports let go so far, in order: each device's WPORT.
  const std::vector<ClosedPort>& Closed() const { return closed_; }
  /// Reply ports open now.
  const std::set<int>& OpenReplyPorts() const { return open_; }
  void LoadLetters(const TargetDevice& device, LetterLedger* ledger) override;
  void SaveLetters(const TargetDevice& device, const LetterLedger& ledger) override;
  void ClosePorts(const TargetDevice& device) override;

 private:
  void QueueDue();
  bool AnyQueued() const;
  /// The queue Take takes from next: turns among the ports that hold any.
  std::map<int, std::deque<FakeDatagram>>::iterator NextQueue();
  [[noreturn]] void Abort(const char* why) const;
  /// The status `call` (for `device`, when it is for one) fails with; 0: it does not fail.
  int Failing(FakeCall call, const std::string& device);
  /// Runs the actions due; true when any ran.
  bool RunDue();

  VirtualClock* clock_;
  FakeResponder responder_;
  int room_ = 64;
  std::atomic<bool> woken_{false};
  std::multimap<long long, FakeDatagram> coming_;
  std::map<int, std::deque<FakeDatagram>> queues_;  ///< by local port
  std::set<int> open_;
  std::map<int, int> failing_;  ///< ports that cannot be opened, and the status they fail with
  std::map<std::string, std::size_t> framesTo_;  ///< by device name
  std::vector<SentFrame> sent_;
  std::vector<FakeDatagram> queued_;
  std::size_t lost_ = 0;
  int lastPort_ = -1;  ///< the port Take took from last
  std::string taken_;  ///< the text of the datagram Take gave last
  long long idleWaits_ = 0;
  FakeHost* host_ = nullptr;
  std::vector<ClosedPort> closed_;
  std::vector<FakeFailure> failures_;
  /// Calls made so far, by kind and device ("" for all of a kind).
  std::map<std::pair<FakeCall, std::string>, std::size_t> calls_;
  std::multimap<long long, std::function<void()>> actions_;
};

// ---- One exchange, for the programs' tests of what they make of its outcome ----

/// Replies made wrong on purpose: under the next letter, with a bad checksum, or both.
inline const ReplyFaults kWrongLetter{true, false};
inline const ReplyFaults kBadChecksum{false, true};
inline const ReplyFaults kBothWrong{true, true};

/// A responder: every frame answered with `payload` under its letter
/// after `delayMs`, made wrong as `faults` says.
FakeResponder AnswerEach(std::string payload, ReplyFaults faults = {}, long long delayMs = 5);

/// The outcome of `command` sent once, 100 ms awaited, to one device
/// (127.0.0.2, RPORT 5000, WPORT 6000) that answers as `responder` says
/// (none: silence), on a fake network whose calls fail as `failures` say;
/// the engine is stopped 50 ms on when `stop`.
ExchangeOutcome ExchangeOnce(const std::string& command, FakeResponder responder,
                             const std::vector<FakeFailure>& failures = {}, bool stop = false);
