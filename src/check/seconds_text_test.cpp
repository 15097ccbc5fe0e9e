// Seconds in the C locale's form, whatever the locale.
#include "seconds_text.h"

#include <gtest/gtest.h>

TEST(SecondsTextTest, NoMoreDigitsThanNeeded) {
  struct Case {
    long long us;
    const char* text;
  } cases[] = {
      {0, "0"},          {1, "0.000001"},     {12000, "0.012"}, {500000, "0.5"},
      {2000000, "2"},    {2300000, "2.3"},    {123456789, "123.456789"},
      {-5, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.us);
    EXPECT_EQ(SecondsText(c.us), c.text);
  }
}
