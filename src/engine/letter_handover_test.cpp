// Processes that use one reply port one after another, on a fake network
// and a virtual clock: each is an engine of its own on a transport of its
// own, the host's letters shared between them, as the ledger files share
// them between real processes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device_side.h"
#include "exchange_engine.h"
#include "fake_network.h"

namespace {

constexpr long long kStart = 100'000;
constexpr int kWport = 32249;
constexpr char kAddress[] = "127.0.0.2";

TargetDevice Lab() { return MakeTargetDevice("lab-3", kAddress, 32248, kWport); }

/// A device that answers each frame "ANS-<command>" after `delayMs`.
FakeResponder AnswersAfter(long long delayMs) {
  return [delayMs](const SentFrame& sent) {
    FrameView view;
    EXPECT_EQ(ParseFrame(sent.bytes, &view), FrameStatus::kGood);
    return std::vector<FakeReply>{
        {delayMs, BuildReply(view.letter, "ANS-" + std::string(view.command)), 0, 0}};
  };
}

/// What one exchange came to.
struct Done {
  ExchangeOutcome outcome;
  EngineDrops drops;
};

/// One process: its own transport and engine, `host` shared (null: none).
struct Process {
  Process(VirtualClock* clock, FakeHost* host, FakeResponder responder, EngineSettings settings)
      : transport(clock, std::move(responder)), engine(&transport, clock, settings, nullptr) {
    transport.ShareHost(host);
    device = engine.AddDevice(Lab());
  }
  /// Runs `commands` to their ends, in order; each with `timeoutMs`.
  std::vector<Done> Run(const std::vector<std::string>& commands, int timeoutMs) {
    std::vector<Done> done;
    for (const std::string& command : commands) {
      ExchangeRequest request;
      request.device = device;
      request.command = command;
      request.timeoutMs = timeoutMs;
      request.done = [&done](const ExchangeOutcome& outcome) { done.push_back({outcome, {}}); };
      engine.Submit(std::move(request));
    }
    engine.Run();
    for (Done& each : done) each.drops = engine.Drops();
    return done;
  }
  FakeTransport transport;
  ExchangeEngine engine;
  std::size_t device = 0;
};

// The reply to the first process's frame under `letter`, reaching the
// second process's port at `atMs`.
FakeDatagram FirstsReply(char letter, const std::string& command, long long atMs) {
  return {atMs, BuildReply(letter, "ANS-" + command), Ipv4(kAddress), 32248, kWport};
}

TEST(LetterHandover, ASecondProcessNeverTakesTheFirstsReply) {
  struct Case {
    const char* what;
    bool shared;              // the processes share the host's letters
    long long firstReplyMs;   // the device's delay for the first process's frame
    long long secondStartMs;  // after the first process's start
    char secondLetter;        // the letter of the second process's frame
    const char* payload;      // what the second process's exchange gets
    std::uint64_t late;       // replies the second process drops as late
    std::uint64_t duplicate;  // and as copies
    std::uint64_t other;      // and as of another letter
  } cases[] = {
      // Its frame timed out at 100 ms; the reply comes at 150 ms, in the
      // second's exchange, under a letter still owed: late.
      {"owed letter", true, 150, 120, 'b', "ANS-TWO", 1, 0, 0},
      // Answered at 10 ms, and a copy of that answer reaches the second
      // process: a copy, and the letters go on.
      {"answered letter", true, 10, 120, 'b', "ANS-TWO", 0, 1, 0},
      // Long after the quarantine the letters still go on; a reply under
      // the free letter is held, and set aside once the own one comes.
      {"quarantine over", true, 150, 20'000, 'b', "ANS-TWO", 0, 0, 0},
      // Without the host's letters the second starts at "a" and takes the
      // first's late reply for its answer: the fault this all prevents.
      {"nothing shared", false, 150, 120, 'a', "ANS-ONE", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VirtualClock clock(kStart);
    FakeHost host;
    FakeHost* shared = c.shared ? &host : nullptr;
    {
      Process first(&clock, shared, AnswersAfter(c.firstReplyMs), EngineSettings{});
      std::vector<Done> done = first.Run({"ONE"}, 100);
      ASSERT_EQ(done.size(), 1u);
      EXPECT_EQ(done[0].outcome.letter, 'a');
    }
    clock.AdvanceTo(kStart + c.secondStartMs);
    Process second(&clock, shared, AnswersAfter(200), EngineSettings{});
    // What the device sent the first process, still on its way or a copy.
    long long firstReplyAt = kStart + c.firstReplyMs;
    second.transport.Schedule(
        FirstsReply('a', "ONE", std::max(firstReplyAt, clock.NowMs() + 30)));
    std::vector<Done> done = second.Run({"TWO"}, 1000);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].outcome.letter, c.secondLetter);
    EXPECT_EQ(done[0].outcome.payload, c.payload);
    EXPECT_EQ(done[0].drops.late, c.late);
    EXPECT_EQ(done[0].drops.duplicate, c.duplicate);
    EXPECT_EQ(done[0].drops.otherLetter, c.other);
  }
}

TEST(LetterHandover, EveryLetterOwedByTheFirstProcessKeepsTheSecondWaiting) {
  VirtualClock clock(kStart);
  FakeHost host;
  {
    Process first(&clock, &host, nullptr, EngineSettings{});
    std::vector<std::string> commands;
    for (int i = 0; i < 26; ++i) commands.push_back("C" + std::to_string(i));
    std::vector<Done> done = first.Run(commands, 100);
    ASSERT_EQ(done.size(), 26u);
    EXPECT_EQ(done.back().outcome.letter, 'z');
  }
  Process second(&clock, &host, AnswersAfter(10), EngineSettings{});
  std::vector<Done> done = second.Run({"NEXT"}, 100);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].outcome.end, ExchangeEnd::kNotSent);
  EXPECT_EQ(done[0].outcome.error, "every sequence letter is still owed a reply");
  EXPECT_TRUE(second.transport.Sent().empty());
}

TEST(LetterHandover, AnIdlePortIsLetGoAndTakenAgainWithTheLettersLeftMeanwhile) {
  VirtualClock clock(kStart);
  FakeHost host;
  EngineSettings sharing;
  sharing.portIdleMs = 2000;
  // A long-lived process serving, with an exchange now and one at 5 s.
  Process served(&clock, &host, AnswersAfter(10), sharing);
  std::vector<char> letters;
  auto note = [&letters](const ExchangeOutcome& outcome) { letters.push_back(outcome.letter); };
  served.engine.Submit({served.device, "ONE", 0, note});
  ExchangeRequest later{served.device, "TWO", 0, [&](const ExchangeOutcome& outcome) {
                          note(outcome);
                          served.engine.Stop();
                        }};
  later.notBeforeMs = kStart + 5000;
  served.engine.Submit(later);
  served.engine.Serve();
  ASSERT_EQ(served.transport.Closed().size(), 1u);
  EXPECT_EQ(served.transport.Closed()[0].atMs, kStart + 10 + 2000) << "idle from its answer on";
  EXPECT_EQ(served.transport.Closed()[0].port, kWport);
  EXPECT_EQ(served.transport.OpenReplyPorts().count(kWport), 1u) << "taken again at 5 s";
  EXPECT_EQ(letters, (std::vector<char>{'a', 'b'}));
}

TEST(LetterHandover, RunLetsASharedPortGoAndTheNextRunGoesOnFromTheHost) {
  VirtualClock clock(kStart);
  FakeHost host;
  EngineSettings sharing;
  sharing.portIdleMs = 2000;
  Process library(&clock, &host, AnswersAfter(10), sharing);
  std::vector<Done> done = library.Run({"ONE"}, 100);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].outcome.letter, 'a');
  EXPECT_EQ(library.transport.OpenReplyPorts().count(kWport), 0u) << "let go as Run ends";
  {
    // Another process uses the port meanwhile, for two letters.
    Process other(&clock, &host, AnswersAfter(10), EngineSettings{});
    std::vector<Done> others = other.Run({"X", "Y"}, 100);
    ASSERT_EQ(others.size(), 2u);
    EXPECT_EQ(others[1].outcome.letter, 'c');
  }
  done = library.Run({"TWO"}, 100);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].outcome.letter, 'd');
  EXPECT_EQ(done[0].outcome.payload, "ANS-TWO");
}

}  // namespace
