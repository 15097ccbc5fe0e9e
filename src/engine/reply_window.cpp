/*
 * Keeps a running average of round trips in microseconds, 0 meaning none measured yet, and scales
 * it into a bounded window in ms.
 */
#include "reply_window.h"

#include <algorithm>
#include <limits>

void AddRoundTrip(RoundTrips* trips, long long us) {
  // A clock that steps in whole ms can measure 0: that is under 1 ms.
  long long bounded = std::clamp<long long>(us, 1, std::numeric_limits<std::uint32_t>::max());
  long long smoothed = trips->smoothedUs;
  // The first measurement is taken whole; later ones move the average by an eighth of the
  // difference, so 1000 then 1800 gives 1100.
  long long next = smoothed == 0 ? bounded : smoothed + (bounded - smoothed) / 8;
  trips->smoothedUs = static_cast<std::uint32_t>(std::max<long long>(1, next));
}

long long ReplyWindowMs(const RoundTrips& device, const RoundTrips& port) {
  std::uint32_t us = device.smoothedUs != 0 ? device.smoothedUs : port.smoothedUs;
  if (us == 0) return kReplyWindowCeilingMs;
  // Rounds up: a product of 1001 us gives 2 ms.
  long long ms = (kReplyWindowRoundTrips * static_cast<long long>(us) + 999) / 1000;
  return std::clamp(ms, kReplyWindowFloorMs, kReplyWindowCeilingMs);
}
