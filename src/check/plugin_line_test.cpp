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
      {"cut\xe2\x80\xa6", "cut\xe2\x80\xa6"},
      {"half a mark \xe2\x80", "half a mark \\xE2\\x80"},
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
  ASSERT_TRUE(ParseNagiosRange("0.5", 10000000, &both.warning));
  ASSERT_TRUE(ParseNagiosRange("2", 10000000, &both.critical));
  CheckLimits none;
  CheckLimits ranges;
  ASSERT_TRUE(ParseNagiosRange("~:0.50", 10000000, &ranges.warning));
  ASSERT_TRUE(ParseNagiosRange("@1:2", 10000000, &ranges.critical));
  CheckReply silent;
  EXPECT_EQ(TimePerformance(answered, both), "time=0.012s;0.5;2;0;");
  EXPECT_EQ(TimePerformance(answered, none), "time=0.012s;;;0;");
  // Ranges as they were written, which the guidelines' grammar allows there.
  EXPECT_EQ(TimePerformance(answered, ranges), "time=0.012s;~:0.50;@1:2;0;");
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

std::string Repeated(const std::string& text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

TEST(PluginLineTest, LongLinesAreCutBeforeTheirPerformanceData) {
  const std::string cut(kCutMark);
  const std::string head = "OMBREL CRITICAL - ";
  const std::string data = "time=0.012s;0.5;2;0;";
  struct Case {
    const char* what;
    std::string text;
    std::string performance;
    std::string line;  // before its line feed
  } cases[] = {
      {"at the bound", std::string(1000 - head.size() - 3 - data.size(), 'a'), data,
       head + std::string(1000 - head.size() - 3 - data.size(), 'a') + " | " + data},
      {"one past it", std::string(1001 - head.size() - 3 - data.size(), 'a'), data,
       head + std::string(1000 - head.size() - 6 - data.size(), 'a') + cut + " | " + data},
      {"no data", std::string(70000, 'b'), "",
       head + std::string(1000 - head.size() - 3, 'b') + cut},
      // An escape is never split: what does not fit whole is left out.
      {"escapes", std::string(2000, '\n'), "",
       head + Repeated("\\n", (1000 - head.size() - 3) / 2) + cut},
      {"bytes beyond ASCII", "x" + std::string(2000, '\xff'), data,
       head + "x" + Repeated("\\xFF", (1000 - head.size() - 1 - 3 - 3 - data.size()) / 4) + cut +
           " | " + data},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string line = PluginLine(PluginState::kCritical, c.text, c.performance);
    EXPECT_EQ(line, c.line + "\n");
    EXPECT_LE(line.size(), kPluginLineBytes + 1);
  }
}

TEST(PluginLineTest, EchoedBytesAreCut) {
  EXPECT_EQ(Echoed("lab-1"), "lab-1");
  EXPECT_EQ(Echoed(std::string(kEchoedBytes, 'a')), std::string(kEchoedBytes, 'a'));
  EXPECT_EQ(Echoed(std::string(kEchoedBytes + 1, 'a')),
            std::string(kEchoedBytes, 'a') + std::string(kCutMark));
}

}  // namespace
