// libombrel's figures: queries one after another through ombrel_query
// against ombrel-sim, and one command to a simulated fleet through
// ombrel_fleet_start and ombrel_fleet_next.
#pragma once

#include <string>

#include "bench_process.h"

/// The benchmark's first argument that makes it the child whose system
/// calls are counted: --calls-child bare|library RPORT WPORT COUNT.
constexpr char kCallsChild[] = "--calls-child";

/// `count` queries one after another through ombrel_query to the simulator
/// at `sim`'s ports, each answered. False when one failed.
bool RunLibraryQueries(const Simulator& sim, int count);

/// Runs `count` queries and a fleet of `devices` (0: none) in the scratch
/// directory `dir` and prints their figures. False when an exchange failed.
bool RunLibraryFigures(int count, int devices, const std::string& dir);
