// Seconds as check_ombrel's -w and -c take them.
#include <gtest/gtest.h>

#include "check_options.h"

namespace {

TEST(CheckOptionsTest, SecondsToTheMicrosecond) {
  constexpr long long kMax = 3600LL * 1000000;
  struct Case {
    const char* text;
    bool ok;
    long long us;
  } cases[] = {
      {"2", true, 2000000},
      {"0.5", true, 500000},
      {"0.012", true, 12000},
      {"0.000001", true, 1},
      {"10.", true, 10000000},
      {"0", true, 0},
      {"3600", true, kMax},
      {"3600.000001", false, 0},   // above the limit
      {"99999999999999999999", false, 0},
      {"0.0000001", false, 0},     // finer than a microsecond
      {"", false, 0},
      {".5", false, 0},
      {"-1", false, 0},
      {"+1", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"1e3", false, 0},
      {"0,5", false, 0},  // a decimal comma, as some locales write it
      {"1.2.3", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    long long us = -7;
    EXPECT_EQ(ParseSeconds(c.text, kMax, &us), c.ok);
    EXPECT_EQ(us, c.ok ? c.us : -7);
  }
}

}  // namespace
