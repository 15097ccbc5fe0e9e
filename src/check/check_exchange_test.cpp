// What check_ombrel makes of each way its exchange can end: the engine on
// a fake network, its outcome kept as the check keeps it, then judged.
#include "check_exchange.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check_verdict.h"
#include "fake_network.h"

TEST(CheckOutcomeTest, EachEndOfTheExchangeComesToItsVerdict) {
  struct Case {
    const char* what;
    FakeResponder device;
    std::vector<FakeFailure> failures;
    const char* unknown;  ///< the UNKNOWN's reason; "" when the reply was judged
    PluginState state;
    const char* text;
  } cases[] = {
      {"a right reply", AnswerEach("V1"), {}, "", PluginState::kOk, "A answered \"V1\" in 0.005 s"},
      {"a bad checksum", AnswerEach("V1", kBadChecksum), {}, "", PluginState::kCritical,
       "A answered \"V1\" with a bad checksum"},
      {"the wrong letter", AnswerEach("V1", kWrongLetter), {}, "", PluginState::kCritical,
       "A answered \"V1\" with the wrong sequence letter"},
      {"both wrong", AnswerEach("V1", kBothWrong), {}, "", PluginState::kCritical,
       "A answered \"V1\" with the wrong sequence letter and a bad checksum"},
      {"silence", nullptr, {}, "", PluginState::kCritical, "A: no reply within 0.1 s"},
      {"a failed send", AnswerEach("V1"), {FailedCall(FakeCall::kSend)}, "", PluginState::kCritical,
       "A: no reply: no such channel"},
      {"ports that cannot be opened: the host's fault", AnswerEach("V1"),
       {FailedCall(FakeCall::kOpenPorts)},
       "cannot open reply port 6000 (WPORT of 'A'): no such channel", PluginState::kUnknown,
       ""},
  };
  CheckLimits limits;
  limits.device = "A";
  limits.timeoutUs = 100000;
  ASSERT_TRUE(ParseNagiosRange("0.02", 1000000, &limits.warning));
  ASSERT_TRUE(ParseNagiosRange("0.05", 1000000, &limits.critical));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CheckRun run;
    TakeOutcome(ExchangeOnce("RXR", c.device, c.failures), &run);
    EXPECT_EQ(run.unknown, c.unknown);
    if (!run.unknown.empty()) continue;
    Verdict verdict = JudgeReply(run.reply, limits);
    EXPECT_EQ(verdict.state, c.state);
    EXPECT_EQ(verdict.text, c.text);
  }
}
