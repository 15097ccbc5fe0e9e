/*
 * Turns a probe's HTTP request into a checked target, command, time budget and series plan, and a
 * probe's end into an HTTP status and a count. CheckProbe runs the checks in a fixed order and
 * stops at the first that fails, so a request with several faults is told of one. The budget is
 * worked out before the plan, which divides it among the exchanges. Nothing is kept between calls:
 * results go out through pointers, reasons through `why`.
 */
#include "probe_request.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "command_line.h"
#include "frame_protocol.h"
#include "terminal_text.h"

namespace {

constexpr double kDefaultScrapeTimeoutSeconds = 10;  // Prometheus' own default
// Taken off after the cap: a 10 s scrape leaves 9.5 s.
constexpr double kScrapeMarginSeconds = 0.5;
constexpr double kLongestScrapeTimeoutSeconds = 86400;

// The first of repeated parameters wins. The pointer leads into `request` and lasts no longer than
// it; an empty value is not null.
const std::string* QueryValue(const HttpRequest& request, const char* name) {
  for (const auto& [key, value] : request.query)
    if (key == name) return &value;
  return nullptr;
}

ProbeRefusal Refuse(int status, ProbeCount count, std::string why) {
  return {status, count, std::move(why)};
}

// The parameters a probe takes.
constexpr const char* kProbeParameters[] = {"target", "command", "count", "interval_ms", "debug"};

// The first parameter that a probe does not take, null when there is none.
const std::string* UnknownParameter(const HttpRequest& request) {
  for (const auto& [key, value] : request.query) {
    bool known = false;
    // `key` is a std::string, so this compares text, not pointers.
    for (const char* name : kProbeParameters) known = known || key == name;
    if (!known) return &key;
  }
  return nullptr;
}

// Reads `debug` into `debug`; false, with the reason in `why`, when it is not true or false.
bool DebugParameter(const HttpRequest& request, bool* debug, std::string* why) {
  // Absent counts as false and is accepted; an empty value is refused.
  const std::string* value = QueryValue(request, "debug");
  *debug = value != nullptr && *value == "true";
  if (value == nullptr || *value == "true" || *value == "false") return true;
  *why = "bad parameter 'debug': '" + VisibleText(*value) + "' is not true or false";
  return false;
}

// Reads the number parameter `name` into `number` (left as it is when
// absent); false, with the reason in `why`, when it is not one from `min` to `max`.
bool NumberParameter(const HttpRequest& request, const char* name, long long min, long long max,
                     long long* number, std::string* why) {
  const std::string* value = QueryValue(request, name);
  // An absent parameter leaves the caller's starting value, by which PlanOf knows it was not
  // given.
  if (value == nullptr || ParseNumberOption(value->c_str(), min, max, number)) return true;
  *why = std::string("bad parameter '") + name + "': '" + VisibleText(*value) +
         "' is not a number from " + std::to_string(min) + " to " + std::to_string(max);
  return false;
}

// The plan of a probe's `count` and `interval_ms` within its budget.
bool PlanOf(const HttpRequest& request, long long budgetMs, ProbePlan* plan, std::string* why) {
  *plan = {};
  // Both starting values lie outside the ranges accepted below, so they can only mean "absent".
  long long count = 0;
  long long interval = -1;
  if (!NumberParameter(request, "count", 1, kMaxProbeCount, &count, why) ||
      !NumberParameter(request, "interval_ms", 1, kMaxProbeIntervalMs, &interval, why))
    return false;
  if (count == 0) {
    if (interval < 0) return true;
    *why = "parameter 'interval_ms' needs 'count'";
    return false;
  }
  // The cast loses nothing, as `count` is at most kMaxProbeCount here.
  return ProbeSeriesPlan(budgetMs, static_cast<int>(count), interval, kDefaultReplyTimeoutMs,
                         plan, why);
}

}  // namespace

bool ProbeBudgetMs(const std::string* header, double maxSeconds, ProbeBudget* budget,
                   std::string* why) {
  double seconds = kDefaultScrapeTimeoutSeconds;
  if (header != nullptr) {
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it, so an older error would otherwise
    // refuse a good header.
    errno = 0;
    seconds = std::strtod(header->c_str(), &end);
    // An empty header needs its own test, since `end` then also points at the final null.
    // `!(seconds >= 0)` catches NaN as well as negatives, and infinity fails the upper bound.
    if (header->empty() || *end != '\0' || errno != 0 || !(seconds >= 0) ||
        seconds > kLongestScrapeTimeoutSeconds) {
      *why = std::string("bad ") + kScrapeTimeoutHeader + " '" + VisibleText(*header) + "'";
      return false;
    }
  }
  // Compared before the margin comes off: 30 under a cap of 30 is not capped, 30.5 is.
  budget->capped = seconds > maxSeconds;
  double left = std::max(0.0, std::min(seconds, maxSeconds) - kScrapeMarginSeconds);
  // The cast drops part milliseconds: 3.0005 s less the margin is 2500 ms.
  budget->ms = static_cast<long long>(left * 1000);
  return true;
}

// `count` must be at least 1, as the budget is divided by it. For 3 exchanges 2000 ms apart in
// 4500 ms, the last begins at 4000, so each waits at most 500.
bool ProbeSeriesPlan(long long budgetMs, int count, long long intervalMs, long long timeoutMs,
                     ProbePlan* plan, std::string* why) {
  // Whole division: 4500 over 10 gives 450, but 50 over 100 gives 0, and then no exchange has any
  // wait.
  long long spacing =
      intervalMs >= 0 ? intervalMs : std::min(kDefaultProbeIntervalMs, budgetMs / count);
  long long lastBegins = spacing * (count - 1);
  // Beginning exactly at the end is refused too: 10 exchanges 500 ms apart put the last at 4500 of
  // 4500. An even share is not refused, even with no budget.
  if (intervalMs >= 0 && count > 1 && lastBegins >= budgetMs) {
    *why = std::to_string(count) + " exchanges " + std::to_string(intervalMs) +
           " ms apart do not fit in the " + std::to_string(budgetMs) +
           " ms the scrape timeout leaves";
    return false;
  }
  long long wait = std::min(timeoutMs, std::max(0LL, budgetMs - lastBegins));
  // A single exchange has none after it, so its wait may pass the spacing.
  if (count > 1) wait = std::min(wait, spacing);
  *plan = {count, spacing, wait};
  return true;
}

// On a refusal `asked` may be partly filled, so it counts only when the status is 0.
ProbeRefusal CheckProbe(const HttpRequest& request, const std::set<std::string>& allowed,
                        double maxSeconds, ProbeAsked* asked) {
  const std::string* target = QueryValue(request, "target");
  const std::string* given = QueryValue(request, "command");
  std::string command = given != nullptr ? *given : kDefaultProbeCommand;
  // Comes before the target check so that a misspelled `target` is named, not reported as missing.
  if (const std::string* unknown = UnknownParameter(request))
    return Refuse(400, ProbeCount::kBadRequest,
                  "unknown parameter '" + VisibleText(*unknown) + "'");
  if (target == nullptr || target->empty())
    return Refuse(400, ProbeCount::kBadRequest, "missing parameter 'target'");
  // Comes before the allowed list, so an overlong command gets 400, not 403.
  if (command.size() > kMaxCommandLength)
    return Refuse(400, ProbeCount::kBadRequest,
                  "command longer than " + std::to_string(kMaxCommandLength) + " characters");
  if (allowed.count(command) == 0)
    return Refuse(403, ProbeCount::kRefused,
                  "command '" + VisibleText(command) + "' is not allowed");
  std::string why;
  // The order matters: PlanOf reads the budget that the first call fills.
  if (!ProbeBudgetMs(FindHeader(request, kScrapeTimeoutHeader), maxSeconds, &asked->budget, &why) ||
      !PlanOf(request, asked->budget.ms, &asked->plan, &why) ||
      !DebugParameter(request, &asked->debug, &why))
    return Refuse(400, ProbeCount::kBadRequest, why);
  asked->target = *target;
  asked->command = std::move(command);
  // Status 0 means it may go; `count` keeps its default and says nothing then.
  return {};
}

int ProbeHttpStatus(ProbeStatus status) {
  switch (status) {
    case ProbeStatus::kExchanged:
    case ProbeStatus::kNotSent:
      return 200;  // metrics that say so: the device, or the time, is to blame
    case ProbeStatus::kUnknownTarget:
      return 400;
    case ProbeStatus::kStopping:
      return 503;
    case ProbeStatus::kFailed:
      break;
  }
  return 500;
}

// The letter and checksum are looked at only when a reply came. Stopping shares the count of a
// failure, though its HTTP status differs.
ProbeCount CountOf(const ProbeResult& result) {
  switch (result.status) {
    case ProbeStatus::kExchanged:
      if (!result.outcome.answered) return ProbeCount::kNoReply;
      return result.outcome.letterOk && result.outcome.checksumOk ? ProbeCount::kSuccess
                                                                  : ProbeCount::kCheckFailed;
    case ProbeStatus::kNotSent:
      return ProbeCount::kNotSent;
    case ProbeStatus::kUnknownTarget:
      return ProbeCount::kBadRequest;
    case ProbeStatus::kStopping:
    case ProbeStatus::kFailed:
      break;
  }
  return ProbeCount::kFailed;
}
