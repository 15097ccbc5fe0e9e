// Whose probe goes next, step by step: each case a script of probes taken,
// probes done and probes dropped, with what each step must give.
#include "probe_turns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

enum class Op { kAdd, kDone, kCancel };

struct Step {
  Op op;
  const char* device;  // kAdd, kDone
  const char* client;  // kAdd
  std::uint64_t id;    // kAdd, kCancel: the probe; kDone: the next expected (0: none)
  TurnAdmission admitted = TurnAdmission::kGoNow;  // kAdd
  bool cancelled = false;                          // kCancel
};

Step Add(const char* device, const char* client, std::uint64_t id, TurnAdmission admitted) {
  return {Op::kAdd, device, client, id, admitted};
}
Step Done(const char* device, std::uint64_t next) { return {Op::kDone, device, "", next}; }
Step Cancel(std::uint64_t id, bool cancelled) {
  return {Op::kCancel, "", "", id, TurnAdmission::kGoNow, cancelled};
}

constexpr auto kGo = TurnAdmission::kGoNow;
constexpr auto kWait = TurnAdmission::kQueued;
constexpr auto kFull = TurnAdmission::kFull;

TEST(ProbeTurnsTest, Scripts) {
  struct Case {
    const char* what;
    std::size_t perClient;
    std::vector<Step> steps;
    std::size_t waitingAtEnd;
  } cases[] = {
      {"one device at a time, in order", 8,
       {Add("d", "a", 1, kGo), Add("d", "a", 2, kWait), Add("d", "a", 3, kWait), Done("d", 2),
        Done("d", 3), Done("d", 0)},
       0},
      {"other devices do not wait", 8,
       {Add("d", "a", 1, kGo), Add("e", "a", 2, kGo), Add("d", "b", 3, kWait), Done("e", 0),
        Done("d", 3), Done("d", 0)},
       0},
      {"addresses take turns, however many one has waiting", 8,
       {Add("d", "a", 1, kGo), Add("d", "a", 2, kWait), Add("d", "a", 3, kWait),
        Add("d", "a", 4, kWait), Add("d", "b", 5, kWait), Add("d", "c", 6, kWait),
        Add("d", "b", 7, kWait), Done("d", 2), Done("d", 5), Done("d", 6), Done("d", 3),
        Done("d", 7), Done("d", 4), Done("d", 0)},
       0},
      {"a newcomer waits for those in line before it, one probe each", 8,
       {Add("d", "a", 1, kGo), Add("d", "a", 2, kWait), Add("d", "a", 3, kWait),
        Add("d", "a", 4, kWait), Done("d", 2), Add("d", "b", 5, kWait), Done("d", 3),
        Done("d", 5), Done("d", 4), Done("d", 0)},
       0},
      {"the bound counts the probe gone out and those waiting, per device", 2,
       {Add("d", "a", 1, kGo), Add("d", "a", 2, kWait), Add("d", "a", 3, kFull),
        Add("e", "a", 4, kGo), Add("d", "b", 5, kWait), Done("d", 2), Add("d", "a", 6, kWait),
        Add("d", "a", 7, kFull), Done("d", 5), Done("d", 6), Done("d", 0), Done("e", 0)},
       0},
      {"a refused probe leaves nothing behind", 1,
       {Add("d", "a", 1, kGo), Add("d", "a", 2, kFull), Done("d", 0), Add("d", "a", 3, kGo),
        Done("d", 0)},
       0},
      {"a probe dropped while waiting never goes, and frees its place", 2,
       {Add("d", "a", 1, kGo), Add("d", "a", 2, kWait), Add("d", "b", 3, kWait),
        Add("d", "a", 4, kFull), Cancel(2, true), Add("d", "a", 5, kWait), Done("d", 3),
        Done("d", 5), Done("d", 0)},
       0},
      {"an address whose last waiting probe is dropped loses its turn", 8,
       {Add("d", "a", 1, kGo), Add("d", "b", 2, kWait), Add("d", "c", 3, kWait), Cancel(2, true),
        Done("d", 3), Done("d", 0)},
       0},
      {"only waiting probes can be dropped", 8,
       {Add("d", "a", 1, kGo), Cancel(1, false), Add("d", "a", 2, kWait), Done("d", 2),
        Cancel(2, false), Cancel(99, false), Done("d", 0)},
       0},
      {"waiting counts what has not gone out", 8,
       {Add("d", "a", 1, kGo), Add("d", "a", 2, kWait), Add("d", "b", 3, kWait),
        Add("e", "b", 4, kGo), Add("e", "b", 5, kWait)},
       3},
      {"a device done with and probed again starts afresh", 8,
       {Add("d", "a", 1, kGo), Done("d", 0), Done("d", 0), Add("d", "b", 2, kGo),
        Add("d", "a", 3, kWait), Done("d", 3)},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProbeTurns turns(c.perClient);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE(testing::Message() << "step " << i + 1);
      switch (step.op) {
        case Op::kAdd:
          EXPECT_EQ(turns.Add(step.device, step.client, step.id), step.admitted);
          break;
        case Op::kDone:
          EXPECT_EQ(turns.Done(step.device), step.id);
          break;
        case Op::kCancel:
          EXPECT_EQ(turns.Cancel(step.id), step.cancelled);
          break;
      }
    }
    EXPECT_EQ(turns.Waiting(), c.waitingAtEnd);
  }
}

}  // namespace
