// Durations as the plugin writes them, in its text and its performance
// data alike, and reads them from its command line.
#pragma once

#include <string>

/// Microseconds as decimal seconds, with a point and no more digits than
/// needed: 12000 is "0.012", 2000000 is "2", 0 is "0".
std::string SecondsText(long long us);

/// Reads `text` as seconds, "2" or "0.25", to the microsecond: digits, and
/// a point with at most six digits after it; no sign or exponent. False,
/// `*us` untouched, when it is not such a number or is above `maxUs`.
bool ParseSeconds(const char* text, long long maxUs, long long* us);
