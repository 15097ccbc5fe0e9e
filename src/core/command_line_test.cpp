// Option numbers and the names of rejected options, as the programs read them.
#include "command_line.h"

#include <gtest/gtest.h>

namespace {

TEST(CommandLineTest, ANumberIsDigitsOnlyWithinItsRange) {
  struct Case {
    const char* text;
    long long min, max;
    bool read;
    long long number;
  } cases[] = {
      {"0", 0, 100, true, 0},
      {"100", 0, 100, true, 100},
      {"007", 0, 100, true, 7},
      {"101", 0, 100, false, 0},
      {"0", 1, 100, false, 0},
      {"3600000", 1, 3600000, true, 3600000},
      {"", 0, 100, false, 0},
      {"-1", -5, 100, false, 0},  // no sign, even where negatives would fit
      {"+1", 0, 100, false, 0},
      {" 1", 0, 100, false, 0},
      {"1 ", 0, 100, false, 0},
      {"1x", 0, 100, false, 0},
      {"0x10", 0, 100, false, 0},
      {"1e3", 0, 10000, false, 0},
      {"99999999999999999999", 0, 100, false, 0},  // beyond any long long
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    long long number = -42;
    EXPECT_EQ(ParseNumberOption(c.text, c.min, c.max, &number), c.read);
    EXPECT_EQ(number, c.read ? c.number : -42);
  }
}

TEST(CommandLineTest, ARejectedOptionIsNamedAsWritten) {
  struct Case {
    int code;
    const char* argument;
    const char* named;
  } cases[] = {
      {'x', "-x", "-x"},
      {'z', "-qz", "-z"},               // the last of its cluster
      {'q', nullptr, "-q"},             // inside a cluster: argv[optind - 1] is another argument
      {0, "--bogus", "--bogus"},        // unknown long options have no code
      {0, "--bogus=1", "--bogus"},      // named without the value
      {'t', "--timeout", "--timeout"},  // a long option lacking its value carries its code
      {2, "--rport", "--rport"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    EXPECT_EQ(RejectedOption(c.code, c.argument), c.named);
  }
}

}  // namespace
