// Durations as the plugin writes them, in its text and its performance
// data alike.
#pragma once

#include <string>

/// Microseconds as decimal seconds, with a point and no more digits than
/// needed: 12000 is "0.012", 2000000 is "2", 0 is "0".
std::string SecondsText(long long us);
