// Fleets of up to millions of devices in a network namespace of their own,
// behind a veth link: every address of a block is the host's own there, the
// kernel answers fping's echo requests and one UDP responder answers every
// device's frames as ombrel-sim would; silent devices have addresses that
// reach the namespace and go no further. ombrel-send runs over each fleet
// with large receive buffers and as an ordinary user gets them, fping over
// the same addresses, and their time and memory are printed side by side.
#pragma once

#include <string>

/// One wide fleet to measure.
struct WidePlan {
  int devices = 60000;
  int silentEvery = 0;      ///< every Nth device never answers; 0: none
  int timeoutMs = 4000;
  bool capped = false;      ///< also as an ordinary user: receive buffers capped
};

/// Runs the plan in the scratch directory `dir` (the benchmark in a network
/// namespace of its own) with the buffer cap loaded from `cappedLibrary`,
/// and prints its figures. False when ombrel-send lost a reply; a figure
/// is only printed.
bool RunWideFleet(const WidePlan& plan, const std::string& dir, const std::string& cappedLibrary);
