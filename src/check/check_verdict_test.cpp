// The plugin's verdict on every kind of reply, against every kind of limit.
#include <gtest/gtest.h>

#include "check_verdict.h"

namespace {

CheckReply Reply(std::string payload, long long us, bool letterOk = true, bool checksumOk = true) {
  CheckReply reply;
  reply.answered = true;
  reply.letterOk = letterOk;
  reply.checksumOk = checksumOk;
  reply.payload = std::move(payload);
  reply.elapsedUs = us;
  return reply;
}

CheckLimits Limits(long long warningUs, long long criticalUs, const char* expect = nullptr) {
  CheckLimits limits;
  limits.device = "lab-1";
  limits.warningUs = warningUs;
  limits.criticalUs = criticalUs;
  limits.timeoutUs = 10000000;
  if (expect != nullptr) {
    limits.expecting = true;
    limits.expect = expect;
  }
  return limits;
}

TEST(CheckVerdictTest, Table) {
  CheckReply silent;
  CheckReply unsent;
  unsent.error = "cannot send to 127.0.0.1:5000: Network is unreachable";
  struct Case {
    const char* what;
    CheckReply reply;
    CheckLimits limits;
    PluginState state;
    const char* text;
  } cases[] = {
      {"no limits", Reply("V1.0", 12000), Limits(-1, -1), PluginState::kOk,
       "lab-1 answered \"V1.0\" in 0.012 s"},
      {"within both", Reply("V1.0", 500000), Limits(500000, 2000000), PluginState::kOk,
       "lab-1 answered \"V1.0\" in 0.5 s"},
      {"past the warning", Reply("V1.0", 500001), Limits(500000, 2000000), PluginState::kWarning,
       "lab-1 answered \"V1.0\" in 0.500001 s, slower than 0.5 s"},
      {"at the critical", Reply("V1.0", 2000000), Limits(500000, 2000000), PluginState::kWarning,
       "lab-1 answered \"V1.0\" in 2 s, slower than 0.5 s"},
      {"past the critical", Reply("V1.0", 2300000), Limits(500000, 2000000),
       PluginState::kCritical, "lab-1 answered \"V1.0\" in 2.3 s, slower than 2 s"},
      {"critical alone", Reply("V1.0", 2300000), Limits(-1, 2000000), PluginState::kCritical,
       "lab-1 answered \"V1.0\" in 2.3 s, slower than 2 s"},
      {"a zero warning", Reply("V1.0", 1), Limits(0, -1), PluginState::kWarning,
       "lab-1 answered \"V1.0\" in 0.000001 s, slower than 0 s"},
      {"expected text held", Reply("OMBREL V1.0 ready", 1000), Limits(-1, -1, "V1.0"),
       PluginState::kOk, "lab-1 answered \"OMBREL V1.0 ready\" in 0.001 s"},
      {"expected text missing", Reply("V2.0", 1000), Limits(-1, -1, "V1.0"),
       PluginState::kCritical, "lab-1 answered \"V2.0\", which does not hold \"V1.0\""},
      {"an empty payload against text", Reply("", 1000), Limits(-1, -1, "V"),
       PluginState::kCritical, "lab-1 answered \"\", which does not hold \"V\""},
      {"a wrong payload beats slowness", Reply("V2.0", 3000000), Limits(1, 2, "V1.0"),
       PluginState::kCritical, "lab-1 answered \"V2.0\", which does not hold \"V1.0\""},
      {"wrong letter", Reply("V1.0", 1000, false, true), Limits(-1, -1), PluginState::kCritical,
       "lab-1 answered \"V1.0\" with the wrong sequence letter"},
      {"bad checksum", Reply("V1.0", 1000, true, false), Limits(-1, -1, "V1.0"),
       PluginState::kCritical, "lab-1 answered \"V1.0\" with a bad checksum"},
      {"both checks failed", Reply("V1.0", 1000, false, false), Limits(-1, -1),
       PluginState::kCritical, "lab-1 answered \"V1.0\" with the wrong sequence letter and a bad checksum"},
      {"no reply", silent, Limits(500000, 2000000), PluginState::kCritical,
       "lab-1: no reply within 10 s"},
      {"not sent", unsent, Limits(-1, -1), PluginState::kCritical,
       "lab-1: no reply: cannot send to 127.0.0.1:5000: Network is unreachable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Verdict verdict = JudgeReply(c.reply, c.limits);
    EXPECT_EQ(verdict.state, c.state);
    EXPECT_EQ(verdict.text, c.text);
  }
}

}  // namespace
