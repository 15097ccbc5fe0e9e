// libombrel's figures: queries one after another through ombrel_query
// against ombrel-sim, and one command to a simulated fleet through
// ombrel_fleet_start and ombrel_fleet_next.
#pragma once

#include <string>

/// Runs `count` queries and a fleet of `devices` (0: none) in the scratch
/// directory `dir` and prints their figures. False when an exchange failed.
bool RunLibraryFigures(int count, int devices, const std::string& dir);
