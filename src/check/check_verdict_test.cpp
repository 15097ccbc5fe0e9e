// The plugin's verdict on every kind of reply, against every kind of limit.
#include <gtest/gtest.h>

#include "check_verdict.h"
#include "plugin_line.h"

namespace {

// An answered reply that passes both checks unless told otherwise, so a row of the table spells
// out only where it departs from that.
CheckReply Reply(std::string payload, long long us, bool letterOk = true, bool checksumOk = true) {
  CheckReply reply;
  reply.answered = true;
  reply.letterOk = letterOk;
  reply.checksumOk = checksumOk;
  reply.payload = std::move(payload);
  reply.elapsedUs = us;
  return reply;
}

// Limits of the ranges `warning` and `critical` (null: not set).
CheckLimits Limits(const char* warning, const char* critical, const char* expect = nullptr) {
  CheckLimits limits;
  limits.device = "lab-1";
  if (warning != nullptr) {
    // The bound is 3600 s in microseconds. A range that does not parse fails the test here, but
    // the helper still returns limits, with that range left unset; ASSERT_TRUE would not compile
    // in a function that returns a value.
    EXPECT_TRUE(ParseNagiosRange(warning, 3600000000, &limits.warning));
  }
  if (critical != nullptr) {
    EXPECT_TRUE(ParseNagiosRange(critical, 3600000000, &limits.critical));
  }
  // 10 s, the figure the text for a missing reply is expected to give.
  limits.timeoutUs = 10000000;
  if (expect != nullptr) {
    // The flag, not the text, turns on the payload test in JudgeReply, so both have to be set.
    limits.expecting = true;
    limits.expect = expect;
  }
  return limits;
}

// Rows on either side of a bound pin that a plain limit alerts only above itself: 500000 us
// against 0.5 is OK and 500001 us is WARNING. Rows with two faults pin the order of the tests: a
// reply of 3000000 us breaches limits of 1 and 2 us, yet the text names only the missing "V1.0".
TEST(CheckVerdictTest, Table) {
  // Left at its defaults, not answered and with no error, which JudgeReply words as a timeout.
  CheckReply silent;
  CheckReply unsent;
  // An error without an answer replaces the timeout wording, so the 10 s limit does not appear in
  // that row's text.
  unsent.error = "cannot send to 127.0.0.1:5000: Network is unreachable";
  struct Case {
    const char* what;
    CheckReply reply;
    CheckLimits limits;
    PluginState state;
    // Compared whole, so the wording and the form of the numbers are fixed too: 12000 us has to
    // read 0.012 s, and 2000000 us just 2 s.
    const char* text;
  } cases[] = {
      {"no limits", Reply("V1.0", 12000), Limits(nullptr, nullptr), PluginState::kOk,
       "lab-1 answered \"V1.0\" in 0.012 s"},
      {"within both", Reply("V1.0", 500000), Limits("0.5", "2"), PluginState::kOk,
       "lab-1 answered \"V1.0\" in 0.5 s"},
      {"past the warning", Reply("V1.0", 500001), Limits("0.5", "2"), PluginState::kWarning,
       "lab-1 answered \"V1.0\" in 0.500001 s, slower than 0.5 s"},
      {"at the critical", Reply("V1.0", 2000000), Limits("0.5", "2"), PluginState::kWarning,
       "lab-1 answered \"V1.0\" in 2 s, slower than 0.5 s"},
      {"past the critical", Reply("V1.0", 2300000), Limits("0.5", "2"),
       PluginState::kCritical, "lab-1 answered \"V1.0\" in 2.3 s, slower than 2 s"},
      {"critical alone", Reply("V1.0", 2300000), Limits(nullptr, "2"), PluginState::kCritical,
       "lab-1 answered \"V1.0\" in 2.3 s, slower than 2 s"},
      {"a zero warning", Reply("V1.0", 1), Limits("0", nullptr), PluginState::kWarning,
       "lab-1 answered \"V1.0\" in 0.000001 s, slower than 0 s"},
      {"expected text held", Reply("OMBREL V1.0 ready", 1000), Limits(nullptr, nullptr, "V1.0"),
       PluginState::kOk, "lab-1 answered \"OMBREL V1.0 ready\" in 0.001 s"},
      {"expected text missing", Reply("V2.0", 1000), Limits(nullptr, nullptr, "V1.0"),
       PluginState::kCritical, "lab-1 answered \"V2.0\", which does not hold \"V1.0\""},
      {"an empty payload against text", Reply("", 1000), Limits(nullptr, nullptr, "V"),
       PluginState::kCritical, "lab-1 answered \"\", which does not hold \"V\""},
      {"a wrong payload beats slowness", Reply("V2.0", 3000000), Limits("0.000001", "0.000002", "V1.0"),
       PluginState::kCritical, "lab-1 answered \"V2.0\", which does not hold \"V1.0\""},
      {"wrong letter", Reply("V1.0", 1000, false, true), Limits(nullptr, nullptr), PluginState::kCritical,
       "lab-1 answered \"V1.0\" with the wrong sequence letter"},
      {"bad checksum", Reply("V1.0", 1000, true, false), Limits(nullptr, nullptr, "V1.0"),
       PluginState::kCritical, "lab-1 answered \"V1.0\" with a bad checksum"},
      {"both checks failed", Reply("V1.0", 1000, false, false), Limits(nullptr, nullptr),
       PluginState::kCritical, "lab-1 answered \"V1.0\" with the wrong sequence letter and a bad checksum"},
      {"faster than a range's start", Reply("V1.0", 900000), Limits(nullptr, "1:"),
       PluginState::kCritical, "lab-1 answered \"V1.0\" in 0.9 s, faster than 1 s"},
      {"at a range's start", Reply("V1.0", 1000000), Limits(nullptr, "1:"), PluginState::kOk,
       "lab-1 answered \"V1.0\" in 1 s"},
      {"no bound below", Reply("V1.0", 2500000), Limits("~:2", nullptr), PluginState::kWarning,
       "lab-1 answered \"V1.0\" in 2.5 s, slower than 2 s"},
      {"outside both ends", Reply("V1.0", 100000), Limits("0.2:0.5", nullptr),
       PluginState::kWarning, "lab-1 answered \"V1.0\" in 0.1 s, outside 0.2 to 0.5 s"},
      {"inside, ends included", Reply("V1.0", 200000), Limits(nullptr, "@0.2:0.5"),
       PluginState::kCritical, "lab-1 answered \"V1.0\" in 0.2 s, within 0.2 to 0.5 s"},
      {"past an inside range", Reply("V1.0", 500001), Limits(nullptr, "@0.2:0.5"),
       PluginState::kOk, "lab-1 answered \"V1.0\" in 0.500001 s"},
      {"no reply", silent, Limits("0.5", "2"), PluginState::kCritical,
       "lab-1: no reply within 10 s"},
      {"not sent", unsent, Limits(nullptr, nullptr), PluginState::kCritical,
       "lab-1: no reply: cannot send to 127.0.0.1:5000: Network is unreachable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Verdict verdict = JudgeReply(c.reply, c.limits);
    EXPECT_EQ(verdict.state, c.state);
    EXPECT_EQ(verdict.text, c.text);
  }
}

// JudgeReply cuts the name, the payload and the expected text each on its own, so one long part
// does not crowd out the others or the words between them.
TEST(CheckVerdictTest, LongNamesTextsAndPayloadsAreCut) {
  const std::string cut(kCutMark);
  CheckLimits limits = Limits(nullptr, nullptr, nullptr);
  limits.device = std::string(100000, 'n');
  limits.expecting = true;
  // The search uses the whole text and only its echo is cut. A payload of "p" alone holds no "e",
  // so the verdict takes the branch that echoes all three parts.
  limits.expect = std::string(5000, 'e');
  Verdict verdict = JudgeReply(Reply(std::string(65500, 'p'), 1000), limits);
  EXPECT_EQ(verdict.text, std::string(kEchoedBytes, 'n') + cut + " answered \"" +
                              std::string(kEchoedBytes, 'p') + cut + "\", which does not hold \"" +
                              std::string(kEchoedBytes, 'e') + cut + "\"");
  // A missing reply takes another branch, which has no payload to show but must still cut the
  // name.
  Verdict silent = JudgeReply(CheckReply{}, limits);
  EXPECT_EQ(silent.text, std::string(kEchoedBytes, 'n') + cut + ": no reply within 10 s");
}

}  // namespace
