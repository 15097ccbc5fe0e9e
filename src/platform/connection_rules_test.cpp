#include "connection_rules.h"

#include <gtest/gtest.h>

namespace {

constexpr ConnectionLimits kLimits{10, 4, 3000, 10000};

TEST(ConnectionRulesTest, Admission) {
  struct Case {
    std::size_t open, fromAddress;
    bool canEvict;
    Admission expected;
  } cases[] = {
      {0, 0, false, Admission::kAccept},
      {9, 3, false, Admission::kAccept},         // the last place, and the address's last
      {9, 4, true, Admission::kRefuseAddress},   // the address is full, room or not
      {10, 4, true, Admission::kRefuseAddress},  // no eviction for an address over its share
      {10, 0, true, Admission::kEvict},          // full: an idle one makes room
      {10, 3, false, Admission::kRefuseTotal},   // full, and every one served
      {12, 0, false, Admission::kRefuseTotal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.open << " open, " << c.fromAddress << " from it");
    EXPECT_EQ(Admit(c.open, c.fromAddress, c.canEvict, kLimits), c.expected);
  }
}

TEST(ConnectionRulesTest, CutTimes) {
  struct Case {
    ConnectionPhase phase;
    long long sinceMs;
    ConnectionLimits limits;
    long long expected;
  } cases[] = {
      {ConnectionPhase::kSilent, 1000, kLimits, 4000},
      {ConnectionPhase::kIdle, 1000, kLimits, 11000},
      {ConnectionPhase::kInRequest, 1000, kLimits, -1},
      // A request time shorter than the first request's: the shorter holds.
      {ConnectionPhase::kSilent, 1000, {10, 4, 3000, 1000}, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.phase));
    EXPECT_EQ(CutAtMs(c.phase, c.sinceMs, c.limits), c.expected);
  }
}

TEST(ConnectionRulesTest, EvictionOrder) {
  using P = ConnectionPhase;
  struct Case {
    ConnectionAge a, b;
    bool expected;
  } cases[] = {
      {{P::kSilent, 5, 2}, {P::kSilent, 9, 1}, true},  // the older silent one
      {{P::kSilent, 9, 1}, {P::kSilent, 5, 2}, false},
      {{P::kSilent, 5, 1}, {P::kSilent, 5, 2}, true},  // the same millisecond: the first opened
      {{P::kSilent, 5, 2}, {P::kSilent, 5, 1}, false},
      {{P::kSilent, 9, 9}, {P::kIdle, 1, 1}, true},  // silent before idle, however old
      {{P::kIdle, 1, 1}, {P::kSilent, 9, 9}, false},
      {{P::kIdle, 1, 2}, {P::kIdle, 2, 1}, true},
      {{P::kIdle, 1, 1}, {P::kInRequest, 0, 0}, true},  // one being served never goes
      {{P::kInRequest, 0, 0}, {P::kIdle, 1, 1}, false},
      {{P::kInRequest, 0, 0}, {P::kInRequest, 1, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.a.phase) << "@" << c.a.sinceMs << "#"
                                    << c.a.order << " vs " << static_cast<int>(c.b.phase) << "@"
                                    << c.b.sinceMs << "#" << c.b.order);
    EXPECT_EQ(EvictsBefore(c.a, c.b), c.expected);
  }
}

}  // namespace
