// The plugin's line: escaped text and the performance data's grammar.
#include <gtest/gtest.h>

#include "plugin_line.h"

namespace {

TEST(PluginLineTest, TextStaysOneLineAndCannotForgeData) {
  struct Case {
    std::string bytes;
    const char* text;
  } cases[] = {
      {"V1.0 ready", "V1.0 ready"},
      {"a|time=0s", "a\\x7Ctime=0s"},
      {"two\nlines\r", "two\\nlines\\r"},
      {"back\\slash", "back\\\\slash"},
      {"tab\there", "tab\\x09here"},
      {std::string("nul\0!", 5), "nul\\x00!"},
      {std::string("||\0", 3), "\\x7C\\x7C\\x00"},
      {"\x1b[2J\x7f", "\\x1B[2J\\x7F"},
      {"23.5 \xc2\xb0" "C", "23.5 \\xC2\\xB0C"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(PluginText(c.bytes), c.text);
  }
}

TEST(PluginLineTest, LinesAndPerformanceData) {
  CheckReply answered;
  answered.answered = true;
  answered.elapsedUs = 12000;
  CheckLimits both;
  both.warningUs = 500000;
  both.criticalUs = 2000000;
  CheckLimits none;
  CheckLimits criticalOnly;
  criticalOnly.criticalUs = 1000000;
  CheckReply silent;
  EXPECT_EQ(TimePerformance(answered, both), "time=0.012s;0.5;2;0;");
  EXPECT_EQ(TimePerformance(answered, none), "time=0.012s;;;0;");
  EXPECT_EQ(TimePerformance(answered, criticalOnly), "time=0.012s;;1;0;");
  EXPECT_EQ(TimePerformance(silent, both), "");
  struct Case {
    PluginState state;
    const char* text;
    const char* performance;
    const char* line;
  } cases[] = {
      {PluginState::kOk, "lab-1 answered \"V1\" in 0.012 s", "time=0.012s;;;0;",
       "OMBREL OK - lab-1 answered \"V1\" in 0.012 s | time=0.012s;;;0;\n"},
      {PluginState::kWarning, "w", "time=1s;;;0;", "OMBREL WARNING - w | time=1s;;;0;\n"},
      {PluginState::kCritical, "lab-1: no reply within 10 s", "",
       "OMBREL CRITICAL - lab-1: no reply within 10 s\n"},
      {PluginState::kUnknown, "no device 'x|y'", "", "OMBREL UNKNOWN - no device 'x\\x7Cy'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(PluginLine(c.state, c.text, c.performance), c.line);
  }
}

}  // namespace
