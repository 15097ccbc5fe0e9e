/*
 * Turns one reply and its limits into a state and a sentence through a chain of early returns. The
 * first test that fails decides, and the later ones are not reached. Faults of the reply itself
 * come before its time, so a wrong payload is reported as such however slow it was.
 */
#include "check_verdict.h"

#include "plugin_line.h"
#include "seconds_text.h"

namespace {

// "NAME answered "PAYLOAD"".
std::string Answered(const CheckReply& reply, const CheckLimits& limits) {
  return Echoed(limits.device) + " answered \"" + Echoed(reply.payload) + "\"";
}

// What failed of the reply's checks, or empty when both passed.
std::string FailedChecks(const CheckReply& reply) {
  if (!reply.letterOk && !reply.checksumOk) return "the wrong sequence letter and a bad checksum";
  if (!reply.letterOk) return "the wrong sequence letter";
  if (!reply.checksumOk) return "a bad checksum";
  return {};
}

}  // namespace

Verdict JudgeReply(const CheckReply& reply, const CheckLimits& limits) {
  // Both check flags are false by default, so silence has to be caught before FailedChecks, which
  // would report it as a wrong letter and a bad checksum.
  if (!reply.answered) {
    std::string why = reply.error.empty() ? "no reply within " + SecondsText(limits.timeoutUs) + " s"
                                          : "no reply: " + reply.error;
    return {PluginState::kCritical, Echoed(limits.device) + ": " + why};
  }
  std::string failed = FailedChecks(reply);
  if (!failed.empty()) return {PluginState::kCritical, Answered(reply, limits) + " with " + failed};
  if (limits.expecting && reply.payload.find(limits.expect) == std::string::npos)
    return {PluginState::kCritical,
            Answered(reply, limits) + ", which does not hold \"" + Echoed(limits.expect) + "\""};
  std::string timed = Answered(reply, limits) + " in " + SecondsText(reply.elapsedUs) + " s";
  // Critical goes first: with limits 0.5 and 2, a reply of 2.3 s breaches both.
  if (RangeAlerts(limits.critical, reply.elapsedUs))
    return {PluginState::kCritical, timed + ", " + RangeBreach(limits.critical)};
  if (RangeAlerts(limits.warning, reply.elapsedUs))
    return {PluginState::kWarning, timed + ", " + RangeBreach(limits.warning)};
  return {PluginState::kOk, timed};
}
