// Probes that arrive at any time, each one exchange with one device of the
// device list, handed to the exchange engine (on a thread of its own, or
// the caller's until none is left, as its tests run it): all
// devices at once over shared sockets, one device's probes one after
// another through its letter rules, each within its own deadline. Probes
// are handed over from any thread and their outcomes handed back through
// a callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "device_directory.h"
#include "exchange_engine.h"
#include "exchange_series.h"
#include "probe_log.h"

/// How a probe ended.
enum class ProbeStatus {
  kExchanged,      ///< a frame went out; `outcome` tells whether a reply came
  kNotSent,        ///< no frame went out: no time left, or the send failed
  kUnknownTarget,  ///< the device list names no such device
  kFailed,         ///< the device list or a port could not be used; `error` says why
  kStopping,       ///< the exchange is stopping and took no more probes
};

struct ProbeResult {
  ProbeStatus status = ProbeStatus::kFailed;
  /// When kExchanged; for a series, answered when any exchange was, the
  /// checks passed when every answer passed them, the last answer's payload.
  ExchangeOutcome outcome;
  bool isSeries = false;  ///< the probe asked for a count of exchanges
  SeriesTally series;     ///< what they came to, when isSeries
  std::string error;        ///< one line, when not kExchanged
  double seconds = 0;       ///< from the hand-over to the outcome, waiting for its turn included
};

/// Told of a probe's result, on the exchange's thread; must not block.
using ProbeDone = std::function<void(const ProbeResult& result)>;

/// Why a probe, or an exchange of a series, that waited for its turn ends unsent.
constexpr char kNoTurnInTime[] =
    "no turn before the scrape timeout: other probes of the device took the time";

/// How a series goes on once one of its exchanges is done.
enum class SeriesTurn {
  kGo,    ///< its turn: the next exchange goes
  kEnd,   ///< no turn will come: the rest end unsent, for the reason given, and it is answered
  kDrop,  ///< dropped: its `done` is never called
};

/// Called once, when the next exchange of a series has its turn or will have none.
using SeriesNext = std::function<void(SeriesTurn turn, const std::string& why)>;

/// Told, on the exchange's thread, that an exchange of a series is done
/// and another is left, due at `dueMs`: `next` goes on with it. Must not block.
using SeriesBetween = std::function<void(long long dueMs, SeriesNext next)>;

struct ProbeRequest {
  std::string target;   ///< a NAME of the device list
  std::string command;  ///< at most kMaxCommandLength characters
  /// On the exchange's clock (in ms): the wait for the reply ends here at
  /// the latest, and within the reply timeout of the frame; a probe still
  /// waiting for its turn then is not sent.
  long long deadlineMs = 0;
  ProbeDone done;
  /// When the request came, on the same clock in microseconds: the
  /// probe's duration counts from then, a wait for its turn included. 0:
  /// from the hand-over.
  long long arrivedUs = 0;
  /// A series of this many exchanges (0: one, not a series), each with a
  /// new letter, `spacingMs` after the one before and done `waitMs` after
  /// it begins (and by `deadlineMs`).
  int count = 0;
  long long spacingMs = 0;
  long long waitMs = 0;
  /// Between a series' exchanges, for the device's other probes to take
  /// their turns; null: each next one goes at its time.
  SeriesBetween between;
  /// With debug=true: what becomes of the probe, step by step; null: no log.
  std::shared_ptr<ProbeLog> log;
};

/// Told of a line for the exporter's standard error, without line end.
using ProbeReport = std::function<void(const std::string& line)>;

/// The probes' exchanges. Submit from any thread; Serve (by Start) or Run on one.
class ProbeExchange {
 public:
  /// Exchanges over `transport`, opened, and on `clock`, each frame's
  /// reply awaited `timeoutMs` at most, a reply port idle `portIdleMs` let
  /// go (0: kept); probes' devices are looked up in `finder`. The first
  /// datagram from a stranger is told to `report`.
  ProbeExchange(ExchangeTransport* transport, EngineClock* clock, DeviceFinder* finder,
                int timeoutMs, int portIdleMs, ProbeReport report);
  /// Stops, as Stop does.
  ~ProbeExchange();
  ProbeExchange(const ProbeExchange&) = delete;
  ProbeExchange& operator=(const ProbeExchange&) = delete;

  /// Hands `request` over; its `done` is called once, later, on the
  /// exchange's thread, or at once when its target is not in the device
  /// list or the exchange has stopped.
  void Submit(ProbeRequest request);
  /// Answers `request`, which never went out, as not sent for `why` (each
  /// exchange of a series so).
  void EndUnsent(ProbeRequest request, const std::string& why);
  /// What the alarm calls, on the exchange's thread; set before Start or Run.
  void OnAlarm(std::function<void()> alarm) { engine_.OnAlarm(std::move(alarm)); }
  /// Rings the alarm once the exchange's clock reaches `atMs`, in place of
  /// the one set before (negative: none). Any thread.
  void SetAlarm(long long atMs) { engine_.SetAlarm(atMs); }
  /// Does the exchanges on a thread of its own, as they are handed over, until Stop.
  void Start();
  /// Does the exchanges handed over, and those handed over meanwhile,
  /// on the caller's thread until none is left; instead of Start.
  void Run();
  /// Ends every probe still waiting with kStopping and joins the thread;
  /// later probes end at once with kStopping.
  void Stop();
  /// Probes handed over and not yet done.
  std::uint64_t Waiting() const;
  /// The datagrams dropped so far.
  EngineDrops Drops() const;

 private:
  void Deliver(const ProbeDone& done, ProbeStatus status, const std::string& error,
               long long handedOverUs);
  void Exchange(ProbeRequest request, const DeviceLookup& lookup, long long handedOverUs);
  void SubmitSeries(std::size_t device, ProbeRequest request, long long handedOverUs);
  double SecondsSince(long long sinceUs);

  EngineClock* clock_;
  DeviceFinder* finder_;
  ProbeReport report_;
  std::atomic<bool> strangersTold_{false};
  ProbeLogs logs_;  ///< before the engine, which tells them its lines
  ExchangeEngine engine_;
  std::atomic<bool> stopped_{false};
  std::thread thread_;
};
