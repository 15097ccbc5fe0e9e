// The rules of a probe request, in process: the wait a scrape timeout
// leaves, which requests are refused and why, and how each end is answered.
#include "probe_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Covers ProbeBudgetMs alone: the margin, the cap and the headers it refuses. The cap comes off
// first and the margin after, so 30.5 under a cap of 30 gives 29500, not 30000.
TEST(ProbeBudgetTest, TheWaitEndsHalfASecondBeforeTheScrapeTimeoutOrTheCap) {
  // As long as the longest timeout a header may name, so it never shortens a row that uses it.
  constexpr double kNoCap = 86400;
  // `budgetMs` and `capped` are checked only in rows that are `ok`; in the others they are
  // fillers.
  struct Case {
    const char* header;  // null: none sent
    double maxSeconds;
    bool ok;
    long long budgetMs;
    bool capped;
  } cases[] = {
      {nullptr, kNoCap, true, 9500, false},  // Prometheus' default of 10 s
      {"10", kNoCap, true, 9500, false},
      {"2", kNoCap, true, 1500, false},
      {"1.25", kNoCap, true, 750, false},
      {"0.5", kNoCap, true, 0, false},
      {"0.4", kNoCap, true, 0, false},
      {"0", kNoCap, true, 0, false},
      {"86400", kNoCap, true, 86399500, false},
      {"3.0005", kNoCap, true, 2500, false},  // whole milliseconds, rounded down
      {" 2", kNoCap, true, 1500, false},      // strtod skips spaces
      // The cap: a day asked for is the cap's wait, a shorter one as asked.
      {"86400", 30, true, 29500, true},
      {"30.5", 30, true, 29500, true},
      {"30", 30, true, 29500, false},
      {"5", 30, true, 4500, false},
      {nullptr, 5, true, 4500, true},  // the default of 10 s is capped too
      {"0.2", 0.4, true, 0, false},
      {"", kNoCap, false, 0, false},
      {"abc", kNoCap, false, 0, false},
      {"2s", kNoCap, false, 0, false},
      {"-1", kNoCap, false, 0, false},
      {"86400.5", 30, false, 0, false},  // out of range, cap or not
      {"nan", kNoCap, false, 0, false},
      {"inf", kNoCap, false, 0, false},
      {"1e999", kNoCap, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.header == nullptr ? "(none)" : c.header) << " at most "
                                    << c.maxSeconds);
    // A std::string cannot be built from null, so a missing header becomes empty text here and is
    // told apart again at the call.
    std::string header = c.header == nullptr ? "" : c.header;
    // ProbeBudgetMs never gives -1, so a row that expects 0 fails if the budget was not written.
    ProbeBudget budget{-1, false};
    std::string why;
    // Null stands for no header and gives the default of 10 s, while a pointer to an empty string
    // is a bad header.
    EXPECT_EQ(ProbeBudgetMs(c.header == nullptr ? nullptr : &header, c.maxSeconds, &budget, &why),
              c.ok);
    if (c.ok) {
      EXPECT_EQ(budget.ms, c.budgetMs);
      EXPECT_EQ(budget.capped, c.capped);
    } else {
      // The whole reason is compared, with the header as it was sent.
      EXPECT_EQ(why, "bad X-Prometheus-Scrape-Timeout-Seconds '" + header + "'");
    }
  }
}

// Builds a probe request from its parameters and headers alone. Both are lists of pairs, so their
// order is kept and a name can come twice, which the case of two targets needs.
HttpRequest Request(std::vector<std::pair<std::string, std::string>> query,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpRequest request;
  request.method = "GET";
  request.path = "/probe";
  request.query = std::move(query);
  request.headers = std::move(headers);
  return request;
}

// Runs CheckProbe over requests that are accepted and requests refused at each of its checks.
// Several rows fix the order of the checks: "tagret" is named as unknown though the target is
// missing too, and the overlong command gets 400 though it is not in the allowed list either.
TEST(CheckProbeTest, EachRefusalHasItsStatusCountAndReason) {
  // STAT is there to show that a command other than the default is taken; SYR, used below, is left
  // out on purpose of the refusal.
  const std::set<std::string> allowed{"RXR", "STAT"};
  // One character past the 73 that the expected reason names.
  const std::string tooLong(74, 'X');
  // Status 0 marks a request that may go. `count` is then not compared, so those rows hold the
  // default, and `command` is compared in those rows only.
  struct Case {
    const char* what;
    HttpRequest request;
    int status;
    ProbeCount count;
    std::string why;
    std::string command;  // when sent
  } cases[] = {
      {"the default command", Request({{"target", "dev"}}), 0, ProbeCount::kBadRequest, "", "RXR"},
      {"an allowed command", Request({{"target", "dev"}, {"command", "STAT"}}), 0,
       ProbeCount::kBadRequest, "", "STAT"},
      {"no target", Request({{"command", "RXR"}}), 400, ProbeCount::kBadRequest,
       "missing parameter 'target'", ""},
      {"an empty target", Request({{"target", ""}}), 400, ProbeCount::kBadRequest,
       "missing parameter 'target'", ""},
      {"a command not allowed", Request({{"target", "dev"}, {"command", "SYR"}}), 403,
       ProbeCount::kRefused, "command 'SYR' is not allowed", ""},
      {"a command too long for a frame", Request({{"target", "dev"}, {"command", tooLong}}), 400,
       ProbeCount::kBadRequest, "command longer than 73 characters", ""},
      {"a command not allowed, shown visibly",
       Request({{"target", "dev"}, {"command", "R\x1b[2J"}}), 403, ProbeCount::kRefused,
       "command 'R\\x1b[2J' is not allowed", ""},
      {"a bad scrape timeout",
       Request({{"target", "dev"}}, {{"x-prometheus-scrape-timeout-seconds", "soon"}}), 400,
       ProbeCount::kBadRequest, "bad X-Prometheus-Scrape-Timeout-Seconds 'soon'", ""},
      {"the first of two targets", Request({{"target", "dev"}, {"target", "other"}}), 0,
       ProbeCount::kBadRequest, "", "RXR"},
      {"a count", Request({{"target", "dev"}, {"count", "10"}}), 0, ProbeCount::kBadRequest, "",
       "RXR"},
      {"a count and an interval",
       Request({{"target", "dev"}, {"count", "3"}, {"interval_ms", "50"}}), 0,
       ProbeCount::kBadRequest, "", "RXR"},
      {"a count of 0", Request({{"target", "dev"}, {"count", "0"}}), 400, ProbeCount::kBadRequest,
       "bad parameter 'count': '0' is not a number from 1 to 100", ""},
      {"a count past the bound", Request({{"target", "dev"}, {"count", "101"}}), 400,
       ProbeCount::kBadRequest, "bad parameter 'count': '101' is not a number from 1 to 100", ""},
      {"a count that is no number", Request({{"target", "dev"}, {"count", "5x"}}), 400,
       ProbeCount::kBadRequest, "bad parameter 'count': '5x' is not a number from 1 to 100", ""},
      {"an empty count", Request({{"target", "dev"}, {"count", ""}}), 400, ProbeCount::kBadRequest,
       "bad parameter 'count': '' is not a number from 1 to 100", ""},
      {"an interval of 0", Request({{"target", "dev"}, {"count", "2"}, {"interval_ms", "0"}}), 400,
       ProbeCount::kBadRequest,
       "bad parameter 'interval_ms': '0' is not a number from 1 to 86400000", ""},
      {"an interval without a count", Request({{"target", "dev"}, {"interval_ms", "100"}}), 400,
       ProbeCount::kBadRequest, "parameter 'interval_ms' needs 'count'", ""},
      {"an interval that leaves the last no time",
       Request({{"target", "dev"}, {"count", "10"}, {"interval_ms", "1000"}},
               {{"X-Prometheus-Scrape-Timeout-Seconds", "5"}}),
       400, ProbeCount::kBadRequest,
       "10 exchanges 1000 ms apart do not fit in the 4500 ms the scrape timeout leaves", ""},
      {"a parameter the probe does not take", Request({{"target", "dev"}, {"module", "dns"}}), 400,
       ProbeCount::kBadRequest, "unknown parameter 'module'", ""},
      {"an unknown parameter before the target is missed", Request({{"tagret", "dev"}}), 400,
       ProbeCount::kBadRequest, "unknown parameter 'tagret'", ""},
      {"an unknown parameter's name shown visibly", Request({{"target", "dev"}, {"a\nb", "1"}}),
       400, ProbeCount::kBadRequest, "unknown parameter 'a\\nb'", ""},
      {"debug", Request({{"target", "dev"}, {"debug", "true"}}), 0, ProbeCount::kBadRequest, "",
       "RXR"},
      {"debug off", Request({{"target", "dev"}, {"debug", "false"}}), 0, ProbeCount::kBadRequest,
       "", "RXR"},
      {"debug neither true nor false", Request({{"target", "dev"}, {"debug", "1"}}), 400,
       ProbeCount::kBadRequest, "bad parameter 'debug': '1' is not true or false", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProbeAsked asked;
    // Uses the default cap of 30 s, which is longer than the 10 s assumed without a header, so it
    // does not shorten these budgets.
    ProbeRefusal refusal = CheckProbe(c.request, allowed, kDefaultMaxScrapeTimeoutSeconds, &asked);
    EXPECT_EQ(refusal.status, c.status);
    EXPECT_EQ(refusal.why, c.why);
    // A refused request ends here, since what CheckProbe left in `asked` has no meaning then.
    if (c.status != 0) {
      EXPECT_EQ(refusal.count, c.count);
      continue;
    }
    // The same for each accepted row, including the one that names a second target, "other", after
    // it.
    EXPECT_EQ(asked.target, "dev");
    EXPECT_EQ(asked.command, c.command);
    // No accepted row sends a timeout header, so each has the default 10 s less half a second. A
    // new accepted row with a header would need its own expected budget.
    EXPECT_EQ(asked.budget.ms, 9500);
    // Goes by the row's name: only the row called exactly "debug" expects true, so renaming it
    // breaks this check.
    EXPECT_EQ(asked.debug, std::string(c.what) == "debug");
  }
}

// Follows a count through CheckProbe from header to plan, where the table above looks only at
// whether it is accepted. The budget must reach the planning for these numbers to come out.
TEST(CheckProbeTest, ACountIsPlannedWithinTheScrapeTimeout) {
  ProbeAsked asked;
  // An assertion that stops the test, as the plan below means nothing if the request was refused.
  ASSERT_EQ(CheckProbe(Request({{"target", "dev"}, {"count", "10"}},
                               {{"X-Prometheus-Scrape-Timeout-Seconds", "5"}}),
                       {"RXR"}, kDefaultMaxScrapeTimeoutSeconds, &asked)
                .status,
            0);
  EXPECT_EQ(asked.plan.count, 10);
  // 5 s leave 4500 ms, and a tenth of that is below the default spacing of 1000.
  EXPECT_EQ(asked.plan.spacingMs, 450);
  // The last exchange begins at 9 * 450 = 4050 and has 450 ms left, just the spacing.
  EXPECT_EQ(asked.plan.waitMs, 450);
  // `asked` is used again with the plan of 10 still in it, so the 0 below also shows that a
  // request without `count` clears an earlier plan.
  ASSERT_EQ(
      CheckProbe(Request({{"target", "dev"}}), {"RXR"}, kDefaultMaxScrapeTimeoutSeconds, &asked)
          .status,
      0);
  EXPECT_EQ(asked.plan.count, 0) << "without count, one exchange as always";
}

// Exchange k begins at k * spacing and its wait ends `wait` later: every
// wait ends by the next exchange's beginning and the last by the budget.
TEST(ProbeSeriesPlanTest, EachWaitIsShortenedSoThatAllFit) {
  // The rows let each limit in turn decide the wait: the spacing, the reply timeout, or what is
  // left after the last begins. With 3 exchanges in 4500 ms and a timeout of 200, the spacing is
  // 1000 and the last has 2500 left, so the timeout decides.
  struct Case {
    const char* what;
    long long budgetMs;
    int count;
    long long intervalMs;  // -1: not asked
    long long timeoutMs;
    bool ok;
    // Not compared in refused rows, where they are 0 as fillers.
    long long spacingMs, waitMs;
  } cases[] = {
      {"10 in a 5 s scrape: an even share each", 4500, 10, -1, 4000, true, 450, 450},
      {"a long scrape: a second apart, each the spacing", 59500, 10, -1, 4000, true, 1000, 1000},
      {"one: the timeout", 9500, 1, -1, 4000, true, 1000, 4000},
      {"one in a short scrape: the budget", 1500, 1, -1, 4000, true, 1000, 1500},
      {"a short timeout stays", 4500, 3, -1, 200, true, 1000, 200},
      {"an interval asked: the last gets what is left", 4500, 3, 2000, 4000, true, 2000, 500},
      {"an interval shorter than the timeout", 9500, 5, 300, 4000, true, 300, 300},
      {"the last exactly at the end: no room", 4500, 10, 500, 4000, false, 0, 0},
      {"an interval past the budget", 4500, 2, 5000, 4000, false, 0, 0},
      {"no budget: all end unsent", 0, 5, -1, 4000, true, 0, 0},
      {"more exchanges than milliseconds: no wait", 50, 100, -1, 4000, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProbePlan plan;
    std::string why;
    // The reason is printed on a mismatch, which tells why a plan expected to fit was refused.
    EXPECT_EQ(ProbeSeriesPlan(c.budgetMs, c.count, c.intervalMs, c.timeoutMs, &plan, &why), c.ok)
        << why;
    if (!c.ok) {
      // Only an interval that was asked for can be refused, so the -1 of "not asked" does not turn
      // up in this text.
      EXPECT_EQ(why, std::to_string(c.count) + " exchanges " + std::to_string(c.intervalMs) +
                         " ms apart do not fit in the " + std::to_string(c.budgetMs) +
                         " ms the scrape timeout leaves");
      continue;
    }
    EXPECT_EQ(plan.count, c.count);
    EXPECT_EQ(plan.spacingMs, c.spacingMs);
    EXPECT_EQ(plan.waitMs, c.waitMs);
  }
}

// Checks both readings of a probe's end, the HTTP status and the count, on the same results. A
// poor reply or none is still 200, and only the count tells these ends apart.
TEST(ProbeAnswerTest, EachEndHasItsStatusAndCount) {
  // Sets just the fields that ProbeHttpStatus and CountOf read. The three flags matter only with
  // kExchanged; the other rows pass false for them.
  auto Result = [](ProbeStatus status, bool answered, bool letterOk, bool checksumOk) {
    ProbeResult result;
    result.status = status;
    result.outcome.answered = answered;
    result.outcome.letterOk = letterOk;
    result.outcome.checksumOk = checksumOk;
    return result;
  };
  // Wrong letter and wrong checksum have a row each, since either one alone must be enough to lose
  // the success.
  struct Case {
    const char* what;
    ProbeResult result;
    int status;
    ProbeCount count;
  } cases[] = {
      {"answered and checked", Result(ProbeStatus::kExchanged, true, true, true), 200,
       ProbeCount::kSuccess},
      {"answered, wrong letter", Result(ProbeStatus::kExchanged, true, false, true), 200,
       ProbeCount::kCheckFailed},
      {"answered, wrong checksum", Result(ProbeStatus::kExchanged, true, true, false), 200,
       ProbeCount::kCheckFailed},
      {"no reply", Result(ProbeStatus::kExchanged, false, false, false), 200,
       ProbeCount::kNoReply},
      {"not sent", Result(ProbeStatus::kNotSent, false, false, false), 200, ProbeCount::kNotSent},
      {"unknown target", Result(ProbeStatus::kUnknownTarget, false, false, false), 400,
       ProbeCount::kBadRequest},
      {"stopping", Result(ProbeStatus::kStopping, false, false, false), 503, ProbeCount::kFailed},
      {"failed", Result(ProbeStatus::kFailed, false, false, false), 500, ProbeCount::kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The two need not move together: stopping and failed differ here, 503 and 500, but share one
    // count below.
    EXPECT_EQ(ProbeHttpStatus(c.result.status), c.status);
    EXPECT_EQ(CountOf(c.result), c.count);
  }
}

}  // namespace
