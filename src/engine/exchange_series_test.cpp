// A series' times and what it came to, by table.
#include "exchange_series.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

ExchangeOutcome Answered(long long us, bool letterOk = true, bool checksumOk = true,
                         const char* payload = "V1") {
  ExchangeOutcome outcome;
  outcome.end = ExchangeEnd::kAnswered;
  outcome.answered = true;
  outcome.letterOk = letterOk;
  outcome.checksumOk = checksumOk;
  outcome.payload = payload;
  outcome.elapsedUs = us;
  return outcome;
}

// The elapsed time is filled in while answered keeps its default, so a tally that counted
// unanswered exchanges would show 4'000'000 as its longest round trip.
ExchangeOutcome Lost(ExchangeEnd end = ExchangeEnd::kNoReply) {
  ExchangeOutcome outcome;
  outcome.end = end;
  outcome.elapsedUs = 4'000'000;  // a wait, not a round trip
  return outcome;
}

}  // namespace

// Index 3 begins at 5000 + 3 * 1000 = 8000 and ends at 9000. The rows with a wait of 0 and of -1
// keep two cases apart: the first sets the deadline to the beginning itself, the second sets it to
// 0.
TEST(SeriesSlotTest, EachBeginsAtItsTimeAndEndsItsWaitLater) {
  struct Case {
    long long firstMs;
    int index;
    long long spacingMs;
    long long waitMs;
    long long notBeforeMs;
    long long deadlineMs;
  };
  const Case cases[] = {
      {5000, 0, 1000, 1000, 5000, 6000},  // the first, at once
      {5000, 3, 1000, 1000, 8000, 9000},
      {5000, 9, 1000, -1, 14000, 0},  // no wait given: its own timeout
      {5000, 2, 1000, 0, 7000, 7000},  // no time to wait: it ends as it begins
      {0, 4, 450, 450, 1800, 2250},
      {7, 2, 0, -1, 7, 0},  // back to back
      {100, 1, 500, 120, 600, 720},
  };
  for (const Case& c : cases) {
    SeriesSlot slot = SeriesSlotAt(c.firstMs, c.index, c.spacingMs, c.waitMs);
    EXPECT_EQ(slot.notBeforeMs, c.notBeforeMs) << c.index;
    EXPECT_EQ(slot.deadlineMs, c.deadlineMs) << c.index;
  }
}

// Every row starts with a fresh tally, as nothing resets one. In the row losing every second
// exchange, the five answers add up to 750, so the mean is 150, and 5 of 10 sent gives 50 percent.
TEST(SeriesTallyTest, RepliesLossAndRoundTrips) {
  struct Case {
    const char* what;
    std::vector<ExchangeOutcome> outcomes;
    int answered;
    double loss;
    long long minUs, avgUs, maxUs;
    bool lettersOk, checksumsOk;
    const char* lastPayload;
    // Last and defaulted, so that rows in which every frame went out can leave it off.
    int notSent = 0;
  };
  // The mean is an integer division: 100 and 101 add up to 201, which gives 100. Unsent exchanges
  // leave the divisor of the loss: four counted with two unsent and one answered is 1 of 2, or 50
  // percent.
  const Case cases[] = {
      {"none counted", {}, 0, 0, 0, 0, 0, true, true, ""},
      {"every second lost",
       {Answered(120), Lost(), Answered(200), Lost(), Answered(130), Lost(), Answered(150), Lost(),
        Answered(150), Lost()},
       5, 50, 120, 150, 200, true, true, "V1"},
      {"nothing came: no round trip", {Lost(), Lost(ExchangeEnd::kNotSent)}, 0, 100, 0, 0, 0, true,
       true, "", 1},
      {"exchanges not sent are no losses",
       {Answered(100), Lost(ExchangeEnd::kNotSent), Lost(ExchangeEnd::kNotSent), Lost()}, 1, 50,
       100, 100, 100, true, true, "V1", 2},
      {"none sent: no loss", {Lost(ExchangeEnd::kNotSent)}, 0, 0, 0, 0, 0, true, true, "", 1},
      {"a wrong letter, and the mean rounded down",
       {Answered(100), Answered(101, false, true, "V2"), Lost()}, 2, 100.0 / 3, 100, 100, 101,
       false, true, "V2"},
      {"a wrong checksum; the last payload kept", {Answered(9, true, false, "A"), Answered(7)}, 2,
       0, 7, 8, 9, true, false, "V1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SeriesTally tally;
    for (const ExchangeOutcome& outcome : c.outcomes) tally.Add(outcome);
    EXPECT_EQ(tally.Exchanges(), static_cast<int>(c.outcomes.size()));
    EXPECT_EQ(tally.Answered(), c.answered);
    EXPECT_EQ(tally.NotSent(), c.notSent);
    // The share can be a fraction such as 100.0 / 3, hence the comparison that tolerates rounding
    // in the last digits.
    EXPECT_DOUBLE_EQ(tally.LossPercent(), c.loss);
    EXPECT_EQ(tally.MinUs(), c.minUs);
    EXPECT_EQ(tally.AvgUs(), c.avgUs);
    EXPECT_EQ(tally.MaxUs(), c.maxUs);
    EXPECT_EQ(tally.LettersOk(), c.lettersOk);
    EXPECT_EQ(tally.ChecksumsOk(), c.checksumsOk);
    EXPECT_EQ(tally.LastPayload(), c.lastPayload);
  }
}
