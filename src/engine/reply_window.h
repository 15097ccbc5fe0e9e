// How long a frame holds its place in its reply port's receive queue: a
// few times the round trips its device (or, before the device has
// answered, the other devices on that port) took lately, within a floor
// and a ceiling. A reply that comes later than that still answers; it
// only no longer keeps another frame from going, so a silent device
// stops holding places soon after the others have answered.
#pragma once

#include <cstdint>

/// The round trips seen lately, smoothed; none before the first.
struct RoundTrips {
  std::uint32_t smoothedUs = 0;  ///< 0: none measured yet
};

/// The ceiling: a frame holds its place this long at most.
constexpr long long kReplyWindowCeilingMs = 100;
/// The floor: a frame holds its place this long at least, whatever the round trips.
constexpr long long kReplyWindowFloorMs = 10;
/// A frame holds its place for this many smoothed round trips.
constexpr long long kReplyWindowRoundTrips = 4;

/// Adds one round trip of `us` microseconds to `trips`: the first sets it,
/// later ones move it an eighth of the way.
void AddRoundTrip(RoundTrips* trips, long long us);

/// How long a frame to a device holds its place, in ms: by the device's
/// own round trips, else by those of its port, else the ceiling.
long long ReplyWindowMs(const RoundTrips& device, const RoundTrips& port);
