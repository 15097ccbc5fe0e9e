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

#include "exchange_engine.h"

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

/// An ExchangeTransport on a schedule: it records each frame sent, asks
/// the responder for the replies, and queues each datagram when the
/// virtual clock reaches its time. A wait without limit with nothing to
/// come would never end: it aborts, saying so.
class FakeTransport : public ExchangeTransport {
 public:
  /// Runs on `clock`; devices answer by `responder` (none: silence).
  FakeTransport(VirtualClock* clock, FakeResponder responder);

  /// Every receive queue holds `room` datagrams (64 unless told).
  void SetRoom(int room) { room_ = room; }
  /// Queues `datagram` at its time, whoever sent it.
  void Schedule(const FakeDatagram& datagram);
  /// From now on every send to a device named `name` fails with `status`
  /// (a negative errno) and nothing goes out; 0 lets them go again.
  void FailSendsTo(const std::string& name, int status) { failSends_[name] = status; }
  /// Takes back the datagrams still to come for which `drop` is true.
  void Unschedule(const std::function<bool(const FakeDatagram&)>& drop);
  /// The frames sent so far, in order.
  const std::vector<SentFrame>& Sent() const { return sent_; }
  /// The datagrams queued so far (those lost to a full queue left out), in order.
  const std::vector<FakeDatagram>& Queued() const { return queued_; }
  /// Datagrams lost: their queue was full or their port not open.
  std::size_t Lost() const { return lost_; }

  int OpenPorts(const TargetDevice& device, std::string* why) override;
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
  [[noreturn]] void Fail(const char* why) const;

  VirtualClock* clock_;
  FakeResponder responder_;
  int room_ = 64;
  std::atomic<bool> woken_{false};
  std::multimap<long long, FakeDatagram> coming_;
  std::map<int, std::deque<FakeDatagram>> queues_;  ///< by local port
  std::set<int> open_;
  std::map<std::string, std::size_t> framesTo_;  ///< by device name
  std::map<std::string, int> failSends_;         ///< by device name
  std::vector<SentFrame> sent_;
  std::vector<FakeDatagram> queued_;
  std::size_t lost_ = 0;
  int lastPort_ = -1;  ///< the port Take took from last
  std::string taken_;  ///< the text of the datagram Take gave last
  long long idleWaits_ = 0;
  FakeHost* host_ = nullptr;
  std::vector<ClosedPort> closed_;
};
