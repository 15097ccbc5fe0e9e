// The rules of a probe request, in process: the wait a scrape timeout
// leaves, which requests are refused and why, and how each end is answered.
#include "probe_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ProbeBudgetTest, TheWaitEndsHalfASecondBeforeTheScrapeTimeoutOrTheCap) {
  constexpr double kNoCap = 86400;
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
    std::string header = c.header == nullptr ? "" : c.header;
    ProbeBudget budget{-1, false};
    std::string why;
    EXPECT_EQ(ProbeBudgetMs(c.header == nullptr ? nullptr : &header, c.maxSeconds, &budget, &why),
              c.ok);
    if (c.ok) {
      EXPECT_EQ(budget.ms, c.budgetMs);
      EXPECT_EQ(budget.capped, c.capped);
    } else {
      EXPECT_EQ(why, "bad X-Prometheus-Scrape-Timeout-Seconds '" + header + "'");
    }
  }
}

HttpRequest Request(std::vector<std::pair<std::string, std::string>> query,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpRequest request;
  request.method = "GET";
  request.path = "/probe";
  request.query = std::move(query);
  request.headers = std::move(headers);
  return request;
}

TEST(CheckProbeTest, EachRefusalHasItsStatusCountAndReason) {
  const std::set<std::string> allowed{"RXR", "STAT"};
  const std::string tooLong(74, 'X');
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProbeAsked asked;
    ProbeRefusal refusal = CheckProbe(c.request, allowed, kDefaultMaxScrapeTimeoutSeconds, &asked);
    EXPECT_EQ(refusal.status, c.status);
    EXPECT_EQ(refusal.why, c.why);
    if (c.status != 0) {
      EXPECT_EQ(refusal.count, c.count);
      continue;
    }
    EXPECT_EQ(asked.target, "dev");
    EXPECT_EQ(asked.command, c.command);
    EXPECT_EQ(asked.budget.ms, 9500);
  }
}

TEST(ProbeAnswerTest, EachEndHasItsStatusAndCount) {
  auto Result = [](ProbeStatus status, bool answered, bool letterOk, bool checksumOk) {
    ProbeResult result;
    result.status = status;
    result.outcome.answered = answered;
    result.outcome.letterOk = letterOk;
    result.outcome.checksumOk = checksumOk;
    return result;
  };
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
    EXPECT_EQ(ProbeHttpStatus(c.result.status), c.status);
    EXPECT_EQ(CountOf(c.result), c.count);
  }
}

}  // namespace
