#include "duration_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ParseDurationTest, BareNumbersInTheProgramsUnitOthersWithTheirOwn) {
  struct Case {
    const char* text;
    long long bareUs;
    bool ok;
    long long us;
  } cases[] = {
      {"500", 1000, true, 500000},
      {"500", 1000000, true, 500000000},
      {"0", 1000, true, 0},
      {"007", 1000, true, 7000},
      {"500ms", 1000000, true, 500000},
      {"2s", 1000, true, 2000000},
      {"1.5s", 1000, true, 1500000},
      {"0.25", 1000000, true, 250000},
      {"1m", 1000, true, 60000000},
      {"2h", 1000, true, 7200000000},
      {"1.5ms", 1000, true, 1500},
      {"0.000001s", 1000, true, 1},
      {"1000000000000000", 1, true, 1000000000000000},
      // Not a time.
      {"", 1000, false, 0},
      {"ms", 1000, false, 0},
      {"-1", 1000, false, 0},
      {"+1", 1000, false, 0},
      {" 1", 1000, false, 0},
      {"1 s", 1000, false, 0},
      {"1.", 1000, false, 0},
      {".5", 1000, false, 0},
      {"1x", 1000, false, 0},
      {"1S", 1000, false, 0},
      {"1sec", 1000, false, 0},
      {"1us", 1000, false, 0},
      {"1e3", 1000, false, 0},
      {"0.0000001s", 1000, false, 0},  // finer than a microsecond
      {"0.0001ms", 1000, false, 0},
      {"1.0000000001h", 1000, false, 0},
      {"1000000000001", 1000, false, 0},  // past 10^15 microseconds
      {"99999999999999999999999", 1000, false, 0},
  };
  for (const Case& c : cases) {
    long long us = -7;
    EXPECT_EQ(ParseDuration(c.text, c.bareUs, &us), c.ok) << c.text;
    EXPECT_EQ(us, c.ok ? c.us : -7) << c.text;
  }
}

}  // namespace
