// Probes that arrive at any time, each one exchange with one device of the
// device list, handed to the exchange engine on a thread of its own: all
// devices at once over shared sockets, one device's probes one after
// another through its letter rules, each within its own deadline. Probes
// are handed over from any thread and their outcomes handed back through
// a callback.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "exchange_engine.h"
#include "exchange_series.h"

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

struct ProbeRequest {
  std::string target;   ///< a NAME of the device list
  std::string command;  ///< at most kMaxCommandLength characters
  /// On the steady clock (NowMs): the wait for the reply ends here at the
  /// latest, and within the reply timeout of the frame; a probe still
  /// waiting for its turn then is not sent.
  long long deadlineMs = 0;
  ProbeDone done;
  /// When the request came, on the same clock in microseconds (NowUs): the
  /// probe's duration counts from then, a wait for its turn included. 0:
  /// from the hand-over.
  long long arrivedUs = 0;
  /// A series of this many exchanges (0: one, not a series), each with a
  /// new letter, `spacingMs` after the one before and done `waitMs` after
  /// it begins (and by `deadlineMs`).
  int count = 0;
  long long spacingMs = 0;
  long long waitMs = 0;
};

struct ProbeSettings {
  std::string devlistPath;                 ///< read again whenever it changes
  int timeoutMs = kDefaultReplyTimeoutMs;  ///< per frame
};

/// Starts the exchange's thread. Returns 0, or -1 with the reason in `error`.
int StartProbeExchange(const ProbeSettings& settings, std::string* error);

/// Hands `request` over; its `done` is called once, later, on the
/// exchange's thread, or at once when its target is not in the device list
/// or the exchange has stopped.
void SubmitProbe(ProbeRequest request);

/// Probes handed over and not yet done.
std::uint64_t ProbesWaiting();

/// The datagrams dropped so far (none before the start).
EngineDrops ProbeDropCounts();

/// Ends every probe still waiting with kStopping, closes the channels and
/// joins the thread; later probes end at once with kStopping.
void StopProbeExchange();
