// Lines said at most once a minute, step by step on a virtual clock.
#include "probe_report_limit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One call of Take: the line, the time it is told, and the exact text expected back.
struct Step {
  const char* line;
  long long atMs;
  std::string said;  // empty: left out
};

// The window ends on its last millisecond: at 59999 the line is held, at 60000 it is said. In the
// last case a and b fill both places, so c is said twice running; at 60000 b is pruned, which
// makes room for d, while a stays with its one left out.
TEST(ProbeReportLimitTest, EachLineOnceAMinuteWithTheCountLeftOut) {
  struct Case {
    const char* what;
    std::size_t most;
    std::vector<Step> steps;
  } cases[] = {
      {"a line again within the minute is left out, counted with the next",
       16,
       {{"port", 0, "port"},
        {"port", 10, ""},
        {"port", 59999, ""},
        {"port", 60000, "port (2 more since the last such line)"},
        {"port", 60001, ""},
        {"port", 120000, "port (1 more since the last such line)"},
        {"port", 200000, "port"}}},
      {"other lines have minutes of their own",
       16,
       {{"a", 0, "a"},
        {"b", 1, "b"},
        {"a", 2, ""},
        {"b", 60001, "b"},
        {"a", 60002, "a (1 more since the last such line)"}}},
      {"past the lines remembered, lines are said as they come",
       2,
       {{"a", 0, "a"},
        {"b", 0, "b"},
        {"c", 0, "c"},
        {"c", 1, "c"},
        {"a", 1, ""},
        {"d", 60000, "d"},  // a and b forgotten: room for d
        {"d", 60001, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has a limit of its own, since what one step leaves remembered decides the next.
    ProbeReportLimit limit(60000, c.most);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "step " << i + 1);
      EXPECT_EQ(limit.Take(c.steps[i].line, c.steps[i].atMs), c.steps[i].said);
    }
  }
}

}  // namespace
