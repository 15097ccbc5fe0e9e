// The exchange engine of ombrel-send, check_ombrel, the exporter and the
// library: exchanges taken as they come (a batch, a stream, probes from
// other threads), each device's commands in order and one at a time, all
// devices at once; frames in flight bounded by the room of the receive
// queues, a rate, retries under the same letter, a deadline per exchange,
// and every datagram judged by the letter rules. It reaches the network
// and the clock only through the two interfaces below, so that its rules
// run as well on a fake network and a virtual clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "letter_ledger.h"
#include "reply_judge.h"
#include "target_devices.h"

/// How an exchange ended.
enum class ExchangeEnd {
  kAnswered,  ///< a reply came
  kNoReply,   ///< frames went out, no reply in time
  kNotSent,   ///< no frame went out: no time or no letter left, or the send failed
  kNoPorts,   ///< the device's ports could not be opened
  kStopped,   ///< the engine stopped first
};

/// The outcome of one command at one device.
struct ExchangeOutcome {
  ExchangeEnd end = ExchangeEnd::kNotSent;
  bool answered = false;  ///< end is kAnswered
  char letter = 0;          ///< of the frames sent, 0 when none went out
  bool letterOk = false;    ///< the reply carried the frame's letter
  bool checksumOk = false;  ///< the reply carried its payload's checksum
  std::string payload;      ///< the reply's payload, when answered
  long long elapsedMs = 0;  ///< from the first frame (or the hand-over when none went out) to the end
  long long elapsedUs = 0;  ///< the same span in microseconds
  long long endedUnixMs = 0;  ///< when the exchange ended, ms since 1970 UTC
  std::string error;          ///< why there is no reply, when not answered
};

/// A datagram the transport took off a receive queue; valid until the next Take.
struct Datagram {
  const char* text = nullptr;  ///< NUL-terminated at `size`; the text ends at its first NUL
  int size = 0;
  std::uint32_t sender = 0;  ///< IPv4, network byte order
  unsigned senderPort = 0;
  int port = 0;  ///< the local port it came to
};

/// The network, as the engine uses it. Called on the engine's thread,
/// but for Wake.
class ExchangeTransport {
 public:
  virtual ~ExchangeTransport() = default;
  /// Makes ready the local ports the device's frames leave from and its
  /// replies come to (the latter exclusive). Returns 0, or a negative
  /// status with one line saying why in `why`, a bare reason as
  /// PortFaultText words it.
  virtual int OpenPorts(const TargetDevice& device, std::string* why) = 0;
  /// Opens the device's ports as OpenPorts does, before any exchange, so
  /// that one that cannot be had is told first; the device is counted as
  /// using them only from its OpenPorts on. Returns as OpenPorts does.
  virtual int ReservePorts(const TargetDevice& device, std::string* why) = 0;
  /// How many replies the receive queue of local port `wport` holds at once.
  virtual int ReceiveRoom(int wport) = 0;
  /// Sends one frame of `size` bytes to the device from its RPORT.
  /// Returns the byte count sent, or a negative status.
  virtual int Send(const TargetDevice& device, const char* frame, std::size_t size) = 0;
  /// Waits until a datagram is queued on an open receiving port, Wake is
  /// called, or the engine's clock reaches `untilMs` (negative: no limit).
  /// Returns 0, or a negative status.
  virtual int Wait(long long untilMs) = 0;
  /// Takes the next queued datagram without waiting, sharing turns among
  /// the ports. Returns 1 with it in `datagram`, 0 when none is queued,
  /// or a negative status with the port in `datagram->port`.
  virtual int Take(Datagram* datagram) = 0;
  /// Makes the Wait in progress, or the next one, return at once. Any thread.
  virtual void Wake() = 0;
  /// Once the device's ports are open: puts into `ledger` the letters its
  /// reply lane (its address and reply port) was left with by whoever
  /// used that port before, when they are known. Nothing by default.
  virtual void LoadLetters(const TargetDevice& device, LetterLedger* ledger) {
    (void)device;
    (void)ledger;
  }
  /// Keeps `ledger` as the letters of the device's reply lane, for
  /// whoever uses its reply port next; called after each change to them.
  /// Nothing by default.
  virtual void SaveLetters(const TargetDevice& device, const LetterLedger& ledger) {
    (void)device;
    (void)ledger;
  }
  /// Lets the device's ports go, for other processes to use; the engine
  /// opens them again (OpenPorts) before its next frame. Called once for
  /// each OpenPorts of the device, after it. Nothing by default.
  virtual void ClosePorts(const TargetDevice& device) { (void)device; }
};

/// The clocks the engine measures by.
class EngineClock {
 public:
  virtual ~EngineClock() = default;
  /// Milliseconds on a clock that never steps back.
  virtual long long NowMs() = 0;
  /// Microseconds on the same clock as NowMs.
  virtual long long NowUs() = 0;
  /// Milliseconds since 1970 UTC.
  virtual long long UnixMs() = 0;
};

/// The system's clocks.
EngineClock& SystemClock();

/// How long a long-lived program (the exporter, the library) keeps a reply
/// port that no exchange uses, by default: other programs on the host may
/// want it.
constexpr int kSharedPortIdleMs = 2000;

struct EngineSettings {
  int timeoutMs = kDefaultReplyTimeoutMs;  ///< per frame sent
  int retries = 0;  ///< frames resent under the same letter after a timeout
  int rate = 0;     ///< frames a second at most, retries included; 0: no limit
  /// A reply port that no exchange has used for this long is let go
  /// (ClosePorts), for other programs on the host, and taken again for the
  /// next exchange; Run lets every idle port go when it returns. 0: kept
  /// as long as the engine lives.
  int portIdleMs = 0;
};

/// Told of an exchange's outcome, on the engine's thread; must not block.
using ExchangeDone = std::function<void(const ExchangeOutcome& outcome)>;

struct ExchangeRequest {
  std::size_t device = 0;  ///< from AddDevice
  std::string command;     ///< at most kMaxCommandLength characters
  /// On the engine's clock: the exchange ends by then, its frames' waits
  /// within it, and one still waiting for its turn is not sent. 0: the
  /// exchange has its timeout and retries from when its turn comes.
  long long deadlineMs = 0;
  ExchangeDone done;
  /// On the engine's clock: the exchange's first frame goes no earlier
  /// (those after it at the device wait behind it). 0: as soon as its turn comes.
  long long notBeforeMs = 0;
  /// Reply timeout per frame sent for this exchange; 0: the engine's setting.
  int timeoutMs = 0;
  /// The caller's number for the exchange, unique among those not done,
  /// by which Cancel finds it; 0: none.
  std::uint64_t tag = 0;
};

/// Gives the next exchange to hand over in `request`, on the engine's
/// thread; false once none is left (it is not asked again).
using ExchangeSupply = std::function<bool(ExchangeRequest* request)>;

/// Told of a warning or error line, without line end, on the engine's
/// thread; `device` is -1 when the line concerns no one device.
using EngineNotice = std::function<void(int device, const std::string& text)>;

/// Datagrams that were not an answer awaited, counted since the start.
struct EngineDrops {
  std::uint64_t strangers = 0;    ///< from no device
  std::uint64_t stale = 0;        ///< came while nothing was awaited from that device
  std::uint64_t late = 0;         ///< late replies to an earlier frame
  std::uint64_t duplicate = 0;    ///< copies of replies that answered already
  std::uint64_t otherLetter = 0;  ///< another letter while one such reply was held already
};

class EngineCore;

/// The engine. Submit and AddDevice from any thread; Run or Serve on one.
class ExchangeEngine {
 public:
  ExchangeEngine(ExchangeTransport* transport, EngineClock* clock, EngineSettings settings,
                 EngineNotice notice);
  ~ExchangeEngine();
  ExchangeEngine(const ExchangeEngine&) = delete;
  ExchangeEngine& operator=(const ExchangeEngine&) = delete;

  /// The engine's number for `device`; a record met before (the same name,
  /// address and ports) keeps its number and its letters.
  std::size_t AddDevice(const TargetDevice& device);
  /// The engine's number for the caller's record, which the engine keeps
  /// and reads, not a copy of it: it must stay where it is, unchanged, as
  /// long as the engine lives. Each such record has a number of its own.
  std::size_t AddKeptDevice(const TargetDevice* device);
  /// As AddKeptDevice for `count` records in a row from `first`: the
  /// number of the first, the others numbered after it in order.
  std::size_t AddKeptDevices(const TargetDevice* first, std::size_t count);
  /// Hands an exchange over; its `done` is called once, on the engine's
  /// thread (at once, in this call, once the engine has stopped).
  void Submit(ExchangeRequest request);
  /// Exchanges handed over by `supply`, each when the engine has nothing
  /// else ready to send, after those handed over by Submit: a fleet's
  /// requests are then held only as fast as frames can go, not all at
  /// once. Run returns once it gives none. Set before Run, on its thread.
  void Supply(ExchangeSupply supply);
  /// Does the exchanges handed over, and those handed over meanwhile,
  /// until none is left.
  void Run();
  /// Does exchanges as Run does, but returns as soon as `enough` holds
  /// (asked on this thread between turns) or none is left, and lets no
  /// port go: idle ones go by portIdleMs, in a later run. One thread at a
  /// time runs the engine; another may take over for the next run.
  void RunUntil(const std::function<bool()>& enough);
  /// Does exchanges as they are handed over, until Stop; then ends every
  /// exchange not done with the error "stopping".
  void Serve();
  /// Ends the exchange of `tag` (not 0) at once, unless it is done: one
  /// not begun ends unsent (kStopped, "cancelled"), one under way as if
  /// its time were up (a reply held answers; else its letter is owed as
  /// after any frame without a reply), and the device's next exchange may
  /// begin. Its done is called as for any end, on the engine's thread. Any thread.
  void Cancel(std::uint64_t tag);
  /// Makes Serve return. Any thread.
  void Stop();
  /// What the alarm calls, on the engine's thread; set before Run or Serve.
  void OnAlarm(std::function<void()> alarm);
  /// Sets the alarm to ring once the engine's clock reaches `atMs`, in
  /// place of the one set before (negative: none). Run does not return
  /// while it is set. Any thread, and from the alarm itself.
  void SetAlarm(long long atMs);
  /// Exchanges handed over and not yet done.
  std::uint64_t Waiting() const;
  /// The datagrams dropped so far.
  EngineDrops Drops() const;

 private:
  std::unique_ptr<EngineCore> core_;
};
