// Cancelling an exchange, on a fake network and a virtual clock: wherever
// the exchange waits, it ends at the cancel, to the millisecond, and the
// device's next exchange begins then, under a letter of its own.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "device_side.h"
#include "exchange_engine.h"
#include "fake_network.h"

namespace {

constexpr long long kStart = 50'000;

struct Ended {
  ExchangeEnd end;
  long long atMs;
  std::string error;
};

// A device that answers every frame but "MUTE" after 10 ms.
FakeResponder AnswersAllButMute() {
  return [](const SentFrame& sent) {
    FrameView view;
    std::vector<FakeReply> replies;
    if (ParseFrame(sent.bytes, &view) != FrameStatus::kGood || view.command == "MUTE")
      return replies;
    replies.push_back({10, BuildReply(view.letter, "ANS-" + std::string(view.command)), 0, 0});
    return replies;
  };
}

TEST(ExchangeCancelTest, ACancelledExchangeEndsAtOnceAndFreesTheDevice) {
  struct Case {
    const char* what;
    std::vector<std::string> commands;  // tags 1, 2, ... in order, each with a 1000 ms timeout
    std::uint64_t cancelled;            // at 100 ms
    std::map<std::string, Ended> ends;  // by command
    std::vector<long long> sentAtMs;    // of every frame
  } cases[] = {
      {"the one awaiting its reply: the next begins", {"MUTE", "NEXT"}, 1,
       {{"MUTE", {ExchangeEnd::kNoReply, 100, "no reply"}},
        {"NEXT", {ExchangeEnd::kAnswered, 110, ""}}},
       {0, 100}},
      {"one waiting behind another: it never goes", {"MUTE", "BEHIND", "LAST"}, 2,
       {{"MUTE", {ExchangeEnd::kNoReply, 1000, "no reply"}},
        {"BEHIND", {ExchangeEnd::kStopped, 100, "cancelled"}},
        {"LAST", {ExchangeEnd::kAnswered, 1010, ""}}},
       {0, 1000}},
      {"one already done: nothing changes", {"FIRST", "MUTE"}, 1,
       {{"FIRST", {ExchangeEnd::kAnswered, 10, ""}},
        {"MUTE", {ExchangeEnd::kNoReply, 1010, "no reply"}}},
       {0, 10}},
      {"a tag of none: nothing changes", {"MUTE"}, 7,
       {{"MUTE", {ExchangeEnd::kNoReply, 1000, "no reply"}}}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VirtualClock clock(kStart);
    FakeTransport transport(&clock, AnswersAllButMute());
    ExchangeEngine engine(&transport, &clock, EngineSettings{}, nullptr);
    std::size_t device = engine.AddDevice(MakeTargetDevice("A", "10.0.0.1", 5000, 5001));
    std::map<std::string, Ended> ends;
    std::uint64_t tag = 0;
    for (const std::string& command : c.commands) {
      ExchangeRequest request;
      request.device = device;
      request.command = command;
      request.timeoutMs = 1000;
      request.tag = ++tag;
      request.done = [&ends, &clock, command](const ExchangeOutcome& outcome) {
        ends[command] = {outcome.end, clock.NowMs() - kStart, outcome.error};
      };
      engine.Submit(std::move(request));
    }
    transport.At(kStart + 100, [&engine, &c] { engine.Cancel(c.cancelled); });
    engine.Run();
    ASSERT_EQ(ends.size(), c.ends.size());
    for (const auto& [command, expected] : c.ends) {
      SCOPED_TRACE(command);
      EXPECT_EQ(ends[command].end, expected.end);
      EXPECT_EQ(ends[command].atMs, expected.atMs);
      EXPECT_EQ(ends[command].error, expected.error);
    }
    std::vector<long long> sentAt;
    std::vector<char> letters;
    for (const SentFrame& frame : transport.Sent()) {
      sentAt.push_back(frame.atMs - kStart);
      letters.push_back(frame.bytes.at(1));
    }
    EXPECT_EQ(sentAt, c.sentAtMs);
    for (std::size_t i = 1; i < letters.size(); ++i) EXPECT_NE(letters[i], letters[i - 1]);
  }
}

}  // namespace
