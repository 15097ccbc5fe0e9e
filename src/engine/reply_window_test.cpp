/*
 * Feeds lists of round trips through AddRoundTrip into a device's and a port's average, then
 * checks the window ReplyWindowMs makes of the two.
 */
#include "reply_window.h"

#include <gtest/gtest.h>

#include <vector>

TEST(ReplyWindow, AFewRoundTripsWithinTheFloorAndTheCeiling) {
  struct Case {
    const char* what;
    std::vector<long long> deviceUs;  // the device's round trips, in order
    std::vector<long long> portUs;    // its port's
    long long windowMs;
  };
  // In the last two rows, 8000 then 16000 us average 9000, four of which are 36 ms; 32000 more
  // makes 11875, and 47.5 ms rounds up to 48.
  const Case cases[] = {
      {"nothing measured: the ceiling", {}, {}, 100},
      {"the port's round trips for a device not yet measured", {}, {5000}, 20},
      {"the device's own before its port's", {2000}, {20000}, 10},
      {"four round trips of 10 ms", {10000}, {}, 40},
      {"fast round trips: the floor", {100}, {100}, 10},
      {"slow round trips: the ceiling", {90000}, {}, 100},
      {"a part of a ms rounds up", {10300}, {}, 42},
      {"a round trip measured as 0 is under a ms", {0}, {}, 10},
      {"one slow reply moves it an eighth of the way", {8000, 16000}, {}, 36},
      {"then one four times as slow: an eighth of the way again", {8000, 16000, 32000}, {}, 48},
  };
  for (const Case& c : cases) {
    // Fresh in each case, since the first round trip sets the average outright; an empty list
    // leaves it at 0, unmeasured.
    RoundTrips device, port;
    for (long long us : c.deviceUs) AddRoundTrip(&device, us);
    for (long long us : c.portUs) AddRoundTrip(&port, us);
    EXPECT_EQ(ReplyWindowMs(device, port), c.windowMs) << c.what;
  }
}
