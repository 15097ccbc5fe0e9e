// The library's shared engine on a fake network and a virtual clock: the
// devices it takes and refuses, and which thread runs each exchange.
#include "shared_engine.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device_side.h"
#include "fake_network.h"

namespace {

constexpr long long kStart = 20'000;

// Every good frame answered "ANS-<command>" after 10 ms.
FakeResponder AnswerAll() {
  // A frame that does not parse as good gets an empty list, so no reply at all. A good one
  // carrying "ONE" is answered "ANS-ONE" under the letter it was sent with.
  return [](const SentFrame& sent) {
    FrameView view;
    std::vector<FakeReply> replies;
    if (ParseFrame(sent.bytes, &view) == FrameStatus::kGood)
      replies.push_back({10, BuildReply(view.letter, "ANS-" + std::string(view.command)), 0, 0});
    return replies;
  };
}

// The engine owns the transport, so the raw pointer is good only as long as the engine. The clock
// is declared first and so destroyed last, since the engine keeps a reference to it. With an idle
// time of 0 the service thread never waits on a timeout, which it would measure in real time
// rather than on the virtual clock.
struct Fixture {
  VirtualClock clock{kStart};
  FakeTransport* transport = nullptr;  // the engine's
  std::unique_ptr<SharedEngine> engine;

  Fixture() {
    auto owned = std::make_unique<FakeTransport>(&clock, AnswerAll());
    transport = owned.get();
    engine = std::make_unique<SharedEngine>(std::move(owned), &clock, 0);
  }
};

// The cases share one engine and build on each other: the third and fourth mean something only
// because the first device is still attached.
TEST(SharedEngineTest, DevicesAreTakenOrRefusedWithTheReason) {
  Fixture f;
  f.transport->Fail(FailedCall(FakeCall::kOpenPorts, 0, "broken"));
  struct Case {
    const char* what;
    TargetDevice device;
    bool taken;
    std::string why;
  } cases[] = {
      {"a first device", MakeTargetDevice("a", "10.0.0.1", 5000, 5001), true, ""},
      {"another at its own address, the same ports", MakeTargetDevice("b", "10.0.0.2", 5000, 5001),
       true, ""},
      {"the first again", MakeTargetDevice("a", "10.0.0.1", 5000, 5001), true, ""},
      {"another record at the first's reply address",
       MakeTargetDevice("c", "10.0.0.1", 5002, 5001), false,
       "devices 'a' and 'c' are both at 10.0.0.1 with replies to port 5001: their replies could "
       "not be told apart"},
      {"one whose ports cannot be opened", MakeTargetDevice("broken", "10.0.0.3", 5000, 5001),
       false, "cannot open reply port 5001 (WPORT of 'broken'): no such channel"},
  };
  std::vector<std::size_t> numbers;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // No case expects 99, so an Attach that succeeds without writing the number fails the
    // comparison at the end.
    std::size_t number = 99;
    std::string why;
    EXPECT_EQ(f.engine->Attach(c.device, &number, &why) == 0, c.taken);
    EXPECT_EQ(why, c.why);
    if (c.taken) numbers.push_back(number);
  }
  // Attaching 'a' again gives back its number 0 instead of a new one.
  EXPECT_EQ(numbers, (std::vector<std::size_t>{0, 1, 0}));
}

TEST(SharedEngineTest, AWaitedExchangeRunsOnItsThreadAndOneNotWaitedOnTheServiceThread) {
  Fixture f;
  std::size_t device = 0;
  std::string why;
  ASSERT_EQ(f.engine->Attach(MakeTargetDevice("a", "10.0.0.1", 5000, 5001), &device, &why), 0);
  // Waited on: done on this thread.
  std::atomic<bool> ended{false};
  ExchangeOutcome waited;
  std::thread::id waitedOn;
  ExchangeRequest request;
  request.device = device;
  request.command = "ONE";
  request.done = [&](const ExchangeOutcome& outcome) {
    waited = outcome;
    waitedOn = std::this_thread::get_id();
    // Set after the outcome and the thread id, because a waiting thread may go on as soon as it
    // reads the flag. Ended follows it and locks the engine's mutex, which works here because the
    // engine runs with that mutex released.
    ended = true;
    f.engine->Ended();
  };
  // The mutex is held from the submit until this thread has claimed the engine, so the service
  // thread cannot slip in and run the exchange first.
  f.engine->SubmitAndWait(std::move(request), ended);
  EXPECT_EQ(waited.payload, "ANS-ONE");
  EXPECT_EQ(waited.elapsedMs, 10);
  EXPECT_EQ(waitedOn, std::this_thread::get_id());
  // Not waited on: done on the service thread.
  std::promise<std::pair<ExchangeOutcome, std::thread::id>> detached;
  ExchangeRequest second;
  second.device = device;
  second.command = "TWO";
  second.tag = SharedEngine::NewTag();
  second.done = [&detached](const ExchangeOutcome& outcome) {
    detached.set_value({outcome, std::this_thread::get_id()});
  };
  f.engine->SubmitDetached(std::move(second));
  // Blocks until the service thread has run the exchange; the promise also carries the outcome
  // safely between the threads.
  auto [outcome, on] = detached.get_future().get();
  EXPECT_EQ(outcome.payload, "ANS-TWO");
  EXPECT_NE(on, std::this_thread::get_id());
  // Two frames, two letters: the handles of a device share its letters.
  ASSERT_EQ(f.transport->Sent().size(), 2u);
  EXPECT_NE(f.transport->Sent()[0].bytes[1], f.transport->Sent()[1].bytes[1]);
}

}  // namespace
