// The ready signal as an event loop sees it: the real pipe (the real
// event on Windows), ready while raised and only then, however often it
// is raised or lowered.
#include "ready_signal.h"

#include <gtest/gtest.h>

#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#endif

namespace {

// Whether the signal's descriptor is ready now, without waiting.
bool ReadyNow(const ReadySignal& signal) {
#ifdef _WIN32
  return WaitForSingleObject(reinterpret_cast<HANDLE>(signal.Descriptor()), 0) == WAIT_OBJECT_0;
#else
  pollfd entry{static_cast<int>(signal.Descriptor()), POLLIN, 0};
  return poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
#endif
}

TEST(ReadySignalTest, ReadyWhileRaisedAndOnlyThen) {
  ReadySignal signal;
  EXPECT_EQ(signal.Descriptor(), -1);
  std::string why;
  ASSERT_EQ(signal.Open(&why), 0) << why;
  EXPECT_NE(signal.Descriptor(), -1);
  enum Action { kNothing, kRaise, kLower };
  struct Step {
    const char* what;
    Action action;
    bool ready;
  } steps[] = {
      {"made", kNothing, false},       {"raised", kRaise, true},
      {"raised again", kRaise, true},  {"lowered", kLower, false},
      {"lowered again", kLower, false}, {"raised anew", kRaise, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.action == kRaise) signal.Raise();
    if (step.action == kLower) signal.Lower();
    EXPECT_EQ(ReadyNow(signal), step.ready);
  }
}

}  // namespace
