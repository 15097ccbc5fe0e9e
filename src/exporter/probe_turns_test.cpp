// Whose probe goes next, step by step on a virtual clock: each case a
// script of probes taken, done, yielding between a series' exchanges,
// dropped and overtaken by their deadline, with what each step must give.
#include "probe_turns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

enum class Op { kAdd, kDone, kYield, kCancel, kAt };

using Ids = std::vector<std::uint64_t>;

struct Step {
  Op op = Op::kAdd;
  long long nowMs = 0;
  const char* device = "";                         // kAdd, kDone, kYield
  const char* client = "";                         // kAdd
  std::uint64_t id = 0;                            // kAdd, kCancel
  TurnTimes times;                                 // kAdd, kYield
  TurnAdmission admitted = TurnAdmission::kGoNow;  // kAdd
  bool cancelled = false;                          // kCancel
  Ids go;                                          // kDone, kYield, kAt
  Ids expired;                                     // kDone, kYield, kAt
};

// A step of kind `op` at `nowMs`, on `device`.
Step MakeStep(Op op, long long nowMs, const char* device = "") {
  Step step;
  step.op = op;
  step.nowMs = nowMs;
  step.device = device;
  return step;
}
// Probe `id` at `nowMs`, due then, waiting until `deadlineMs` at most (0: no bound).
Step AddAt(long long nowMs, const char* device, const char* client, std::uint64_t id,
           long long deadlineMs, TurnAdmission admitted) {
  Step step = MakeStep(Op::kAdd, nowMs, device);
  step.client = client;
  step.id = id;
  step.times = {nowMs, deadlineMs};
  step.admitted = admitted;
  return step;
}
// Probe `id` at time 0, due at once, with no deadline.
Step Add(const char* device, const char* client, std::uint64_t id, TurnAdmission admitted) {
  return AddAt(0, device, client, id, 0, admitted);
}
Step DoneAt(long long nowMs, const char* device, Ids go, Ids expired = {}) {
  Step step = MakeStep(Op::kDone, nowMs, device);
  step.go = std::move(go);
  step.expired = std::move(expired);
  return step;
}
// Done at time 0: `next` goes (0: none).
Step Done(const char* device, std::uint64_t next) {
  return DoneAt(0, device, next != 0 ? Ids{next} : Ids{});
}
// The series out yields at `nowMs`, its next exchange due at `dueMs`.
Step Yield(long long nowMs, const char* device, long long dueMs, long long deadlineMs, Ids go,
           Ids expired = {}) {
  Step step = DoneAt(nowMs, device, std::move(go), std::move(expired));
  step.op = Op::kYield;
  step.times = {dueMs, deadlineMs};
  return step;
}
Step Cancel(std::uint64_t id, bool cancelled) {
  Step step = MakeStep(Op::kCancel, 0);
  step.id = id;
  step.cancelled = cancelled;
  return step;
}
Step At(long long nowMs, Ids go, Ids expired = {}) {
  Step step = DoneAt(nowMs, "", std::move(go), std::move(expired));
  step.op = Op::kAt;
  return step;
}

constexpr auto kGo = TurnAdmission::kGoNow;
constexpr auto kWait = TurnAdmission::kQueued;
constexpr auto kFull = TurnAdmission::kFull;

struct Case {
  const char* what;
  std::size_t perClient;
  std::vector<Step> steps;
  std::size_t waitingAtEnd;
  long long nextTimeAtEnd = -1;
};

void RunScript(const Case& c) {
  SCOPED_TRACE(c.what);
  ProbeTurns turns(c.perClient);
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& step = c.steps[i];
    SCOPED_TRACE(testing::Message() << "step " << i + 1);
    TurnChanges changes;
    switch (step.op) {
      case Op::kAdd:
        EXPECT_EQ(turns.Add(step.device, step.client, step.id, step.times, step.nowMs),
                  step.admitted);
        continue;
      case Op::kCancel:
        EXPECT_EQ(turns.Cancel(step.id), step.cancelled);
        continue;
      case Op::kDone:
        changes = turns.Done(step.device, step.nowMs);
        break;
      case Op::kYield:
        changes = turns.Yield(step.device, step.times, step.nowMs);
        break;
      case Op::kAt:
        changes = turns.At(step.nowMs);
        break;
    }
    EXPECT_EQ(changes.go, step.go);
    EXPECT_EQ(changes.expired, step.expired);
  }
  EXPECT_EQ(turns.Waiting(), c.waitingAtEnd);
  EXPECT_EQ(turns.NextTimeMs(), c.nextTimeAtEnd);
}

TEST(ProbeTurnsTest, OneAtATimeAddressesTakingTurns) {
  const Case cases[] = {
      {"one device at a time, in order",
       8,
       {Add("d", "a", 1, kGo), Add("d", "a", 2, kWait), Add("d", "a", 3, kWait), Done("d", 2),
        Done("d", 3), Done("d", 0)},
       0},
      {"other devices do not wait",
       8,
       {Add("d", "a", 1, kGo), Add("e", "a", 2, kGo), Add("d", "b", 3, kWait), Done("e", 0),
        Done("d", 3), Done("d", 0)},
       0},
      {"addresses take turns, however many one has waiting",
       8,
       {Add("d", "a", 1, kGo), Add("d", "a", 2, kWait), Add("d", "a", 3, kWait),
        Add("d", "a", 4, kWait), Add("d", "b", 5, kWait), Add("d", "c", 6, kWait),
        Add("d", "b", 7, kWait), Done("d", 2), Done("d", 5), Done("d", 6), Done("d", 3),
        Done("d", 7), Done("d", 4), Done("d", 0)},
       0},
      {"a newcomer waits for those in line before it, one probe each",
       8,
       {Add("d", "a", 1, kGo), Add("d", "a", 2, kWait), Add("d", "a", 3, kWait),
        Add("d", "a", 4, kWait), Done("d", 2), Add("d", "b", 5, kWait), Done("d", 3), Done("d", 5),
        Done("d", 4), Done("d", 0)},
       0},
      {"the bound counts the probe gone out and those waiting, per device",
       2,
       {Add("d", "a", 1, kGo), Add("d", "a", 2, kWait), Add("d", "a", 3, kFull),
        Add("e", "a", 4, kGo), Add("d", "b", 5, kWait), Done("d", 2), Add("d", "a", 6, kWait),
        Add("d", "a", 7, kFull), Done("d", 5), Done("d", 6), Done("d", 0), Done("e", 0)},
       0},
      {"a refused probe leaves nothing behind",
       1,
       {Add("d", "a", 1, kGo), Add("d", "a", 2, kFull), Done("d", 0), Add("d", "a", 3, kGo),
        Done("d", 0)},
       0},
      {"a probe dropped while waiting never goes, and frees its place",
       2,
       {Add("d", "a", 1, kGo), Add("d", "a", 2, kWait), Add("d", "b", 3, kWait),
        Add("d", "a", 4, kFull), Cancel(2, true), Add("d", "a", 5, kWait), Done("d", 3),
        Done("d", 5), Done("d", 0)},
       0},
      {"an address whose last waiting probe is dropped loses its turn",
       8,
       {Add("d", "a", 1, kGo), Add("d", "b", 2, kWait), Add("d", "c", 3, kWait), Cancel(2, true),
        Done("d", 3), Done("d", 0)},
       0},
      {"only waiting probes can be dropped",
       8,
       {Add("d", "a", 1, kGo), Cancel(1, false), Add("d", "a", 2, kWait), Done("d", 2),
        Cancel(2, false), Cancel(99, false), Done("d", 0)},
       0},
      {"waiting counts what has not gone out",
       8,
       {Add("d", "a", 1, kGo), Add("d", "a", 2, kWait), Add("d", "b", 3, kWait),
        Add("e", "b", 4, kGo), Add("e", "b", 5, kWait)},
       3},
      {"a device done with and probed again starts afresh",
       8,
       {Add("d", "a", 1, kGo), Done("d", 0), Done("d", 0), Add("d", "b", 2, kGo),
        Add("d", "a", 3, kWait), Done("d", 3)},
       0},
  };
  for (const Case& c : cases) RunScript(c);
}

// Series 1 of address "a" takes one turn an exchange, 290 ms apart, with a
// deadline at 29,500 ms; others' probes, with their own deadlines, go
// between its exchanges.
TEST(ProbeTurnsTest, TurnsMeasuredInTime) {
  const Case cases[] = {
      {"a series yields the device to a probe waiting, and goes on after it",
       8,
       {AddAt(0, "d", "a", 1, 29500, kGo), AddAt(3, "d", "b", 2, 9500, kWait),
        Yield(5, "d", 290, 29500, {2}), DoneAt(7, "d", {}), At(290, {1}),
        Yield(293, "d", 580, 29500, {}), At(580, {1})},
       0},
      {"between its exchanges the device is free: a newcomer goes at once",
       8,
       {AddAt(0, "d", "a", 1, 29500, kGo), Yield(5, "d", 290, 29500, {}),
        AddAt(100, "d", "b", 2, 9600, kGo), DoneAt(102, "d", {}), At(290, {1})},
       0,
       -1},
      {"a series that is due takes its turn with the others, address by address",
       8,
       {AddAt(0, "d", "a", 1, 29500, kGo), AddAt(1, "d", "b", 2, 9500, kWait),
        AddAt(2, "d", "c", 3, 9500, kWait), Yield(300, "d", 290, 29500, {2}), DoneAt(301, "d", {3}),
        DoneAt(302, "d", {1})},
       0},
      {"alone, a series goes on when its next is due, and at once when it is",
       8,
       {AddAt(0, "d", "a", 1, 29500, kGo), Yield(5, "d", 290, 29500, {}), At(289, {}), At(290, {1}),
        Yield(600, "d", 580, 29500, {1}), DoneAt(601, "d", {})},
       0},
      {"a probe still waiting at its deadline is taken out then",
       8,
       {AddAt(0, "d", "a", 1, 0, kGo), AddAt(10, "d", "b", 2, 9510, kWait),
        AddAt(20, "d", "c", 3, 19520, kWait), At(9509, {}), At(9510, {}, {2}),
        DoneAt(12000, "d", {3})},
       0},
      {"a deadline passed before the device frees: taken out, the next goes",
       8,
       {AddAt(0, "d", "a", 1, 0, kGo), AddAt(10, "d", "b", 2, 500, kWait),
        AddAt(20, "d", "c", 3, 9000, kWait), DoneAt(600, "d", {3}, {2})},
       0},
      {"a series waiting at its deadline is taken out, and frees its place",
       1,
       {AddAt(0, "d", "a", 1, 1000, kGo), AddAt(1, "d", "b", 2, 0, kWait),
        Yield(5, "d", 290, 1000, {2}), AddAt(6, "d", "a", 3, 0, kFull), At(1000, {}, {1}),
        AddAt(1001, "d", "a", 4, 0, kWait)},
       1},
      {"a series yielding past its own deadline is taken out at once",
       8,
       {AddAt(0, "d", "a", 1, 1000, kGo), Yield(1000, "d", 1290, 1000, {}, {1})},
       0},
      {"what is next: the first deadline or due time",
       8,
       {AddAt(0, "d", "a", 1, 29500, kGo), AddAt(1, "d", "b", 2, 9500, kWait),
        AddAt(2, "e", "a", 3, 29500, kGo), Yield(4, "e", 290, 29500, {})},
       2,
       290},
      {"a series dropped between its exchanges never goes again",
       8,
       {AddAt(0, "d", "a", 1, 29500, kGo), Yield(5, "d", 290, 29500, {}), Cancel(1, true),
        At(290, {}), AddAt(300, "d", "a", 2, 0, kGo)},
       0},
      {"probes of other devices go when their own are due",
       8,
       {AddAt(0, "d", "a", 1, 29500, kGo), AddAt(0, "e", "a", 2, 29500, kGo),
        Yield(5, "d", 290, 29500, {}), Yield(6, "e", 290, 29500, {}), At(290, {1, 2})},
       0},
  };
  for (const Case& c : cases) RunScript(c);
}

}  // namespace
