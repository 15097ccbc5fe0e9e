// The exporter's side of a probe request: what its parameters ask for,
// whether it may be sent, how long its wait may last, and how its end is
// answered over HTTP. Pure functions, so that each rule is tested by a table.
#pragma once

#include <set>
#include <string>

#include "http_server.h"
#include "probe_exchange.h"
#include "probe_exposition.h"

/// The header in which Prometheus says how long it waits for a scrape.
constexpr char kScrapeTimeoutHeader[] = "X-Prometheus-Scrape-Timeout-Seconds";
/// The command a probe without one sends.
constexpr char kDefaultProbeCommand[] = "RXR";

/// The longest scrape timeout a probe is given by default, whatever its header asks.
constexpr double kDefaultMaxScrapeTimeoutSeconds = 30;

/// How long a probe's wait may last.
struct ProbeBudget {
  long long ms = 0;     ///< from its arrival
  bool capped = false;  ///< the scrape timeout asked for was longer than allowed
};

/// How long a probe's wait may last: the scrape timeout `header` names
/// (null: Prometheus' default of 10 s), at most `maxSeconds`, less half a
/// second, so that the answer is in time, and never below 0. False, with
/// the reason in `why`, when the header is not a number from 0 to 86400.
bool ProbeBudgetMs(const std::string* header, double maxSeconds, ProbeBudget* budget,
                   std::string* why);

/// Most exchanges one probe's `count` may ask for.
constexpr int kMaxProbeCount = 100;
/// The spacing of a counted probe's exchanges without `interval_ms`, at most.
constexpr long long kDefaultProbeIntervalMs = 1000;
/// Longest `interval_ms`.
constexpr long long kMaxProbeIntervalMs = 86400000;

/// How a counted probe's exchanges fit in its wait: each begins
/// `spacingMs` after the one before, and its wait ends `waitMs` after it begins.
struct ProbePlan {
  int count = 0;  ///< exchanges; 0: a probe without `count`, one exchange as always
  long long spacingMs = 0;
  long long waitMs = 0;
};

/// Plans `count` exchanges within `budgetMs`: `intervalMs` apart (negative:
/// not asked, then an even share of the budget, at most
/// kDefaultProbeIntervalMs), each one's wait the least of the reply timeout
/// `timeoutMs`, the spacing (so that it is done before the next begins) and
/// what the budget leaves after the last one begins. False, with the
/// reason in `why`, when an interval asked for leaves the last no time.
bool ProbeSeriesPlan(long long budgetMs, int count, long long intervalMs, long long timeoutMs,
                     ProbePlan* plan, std::string* why);

/// A probe as its request asks for it.
struct ProbeAsked {
  std::string target;
  std::string command;
  ProbeBudget budget;
  ProbePlan plan;  ///< with `count`
  bool debug = false;  ///< `debug=true`: the probe's log in text, not its metrics
};

/// Why a probe is refused before anything is sent: the HTTP status (0 when
/// it is not), how the exporter counts it, and the one-line reason.
struct ProbeRefusal {
  int status = 0;
  ProbeCount count = ProbeCount::kBadRequest;
  std::string why;
};

/// Reads and checks a probe request's target, command, count, interval,
/// debug and scrape timeout against the commands `allowed`, its wait
/// capped at `maxSeconds`; fills `asked` when it may go. Any other
/// parameter is refused, by its name.
ProbeRefusal CheckProbe(const HttpRequest& request, const std::set<std::string>& allowed,
                        double maxSeconds, ProbeAsked* asked);

/// The HTTP status that answers a probe that ended with `status`.
int ProbeHttpStatus(ProbeStatus status);

/// How the exporter counts a probe that ended as `result` says.
ProbeCount CountOf(const ProbeResult& result);
