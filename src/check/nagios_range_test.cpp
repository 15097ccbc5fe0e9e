// The ranges of -w and -c as the Monitoring Plugins' guidelines give them:
// which times each alerts on, and what is not a range.
#include "nagios_range.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr long long kMax = 3600000000;  // 3600 s

// The times sit at the bounds and just past them, because the ends belong to the range: "10:20" is
// quiet at 10000000 and 20000000 us, while "@10:20" alerts at exactly those two.
TEST(NagiosRangeTest, WhichTimesAlert) {
  struct Case {
    const char* text;
    std::vector<long long> quiet, alert;  // times in microseconds
    const char* breach;
  } cases[] = {
      {"10", {0, 5000000, 10000000}, {10000001, 60000000}, "slower than 10 s"},
      {"0.25", {250000}, {250001}, "slower than 0.25 s"},
      {"10:", {10000000, 3600000000}, {0, 9999999}, "faster than 10 s"},
      {"~:10", {0, 10000000}, {10000001}, "slower than 10 s"},
      {"0:10", {0, 10000000}, {10000001}, "slower than 10 s"},
      {"10:20", {10000000, 15000000, 20000000}, {9999999, 20000001}, "outside 10 to 20 s"},
      {"@10:20", {9999999, 20000001}, {10000000, 15000000, 20000000}, "within 10 to 20 s"},
      {"@10", {10000001}, {0, 10000000}, "at most 10 s"},
      {"@10:", {9999999}, {10000000, 3600000000}, "at least 10 s"},
      {"@~:10", {10000001}, {0, 10000000}, "at most 10 s"},
      {"5:5", {5000000}, {4999999, 5000001}, "outside 5 to 5 s"},
      {"~:", {0, 3600000000}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    NagiosRange range;
    // Stops the test on failure, since a range that did not parse would be judged below as an
    // unset one.
    ASSERT_TRUE(ParseNagiosRange(c.text, kMax, &range));
    EXPECT_EQ(range.text, c.text);
    for (long long us : c.quiet) EXPECT_FALSE(RangeAlerts(range, us)) << us;
    for (long long us : c.alert) EXPECT_TRUE(RangeAlerts(range, us)) << us;
    // "~:" has no bound at either end, so no time alerts and RangeBreach has nothing to describe.
    if (!c.alert.empty()) {
      EXPECT_EQ(RangeBreach(range), c.breach);
    }
  }
  EXPECT_FALSE(RangeAlerts(NagiosRange{}, 0)) << "an unset range";
}

// The texts fail at different steps: "10:5" has two good numbers but starts above its end, "~" has
// no colon and so is read as plain seconds, "@@10" loses just one "@", and "3601" is past kMax.
TEST(NagiosRangeTest, WhatIsNotARange) {
  for (const char* text : {"", "@", ":", ":10", "10:5", "@20:10", "-1", "-5:5", "~", "~:~",
                           "10::20", "1,5", "1e3", "10 ", " 10", "@@10", "10:20:30", "3601",
                           "0:3601", "0.0000001", "~10"}) {
    SCOPED_TRACE(text);
    NagiosRange range;
    // A mark that survives only if ParseNagiosRange leaves its output alone until the whole text
    // has passed.
    range.text = "untouched";
    EXPECT_FALSE(ParseNagiosRange(text, kMax, &range));
    EXPECT_EQ(range.text, "untouched");
  }
}

}  // namespace
