// Fleet figures: ombrel-send '*' RXR over simulated fleets, beside a
// minimal client that sends every frame at once and then reads, with the
// replies each lost to full receive queues.
#pragma once

#include <string>

/// One fleet to measure, and the figures it should reach (0: none).
struct FleetPlan {
  int devices = 1000;
  int silentEvery = 10;  ///< every Nth device never answers; 0: none silent
  int timeoutMs = 4000;
  int sample = 0;        ///< devices the console polls one after another; 0: no console run
  double targetSeconds = 0;
  double targetMiB = 0;
};

/// Moves the benchmark into a network namespace of its own with loopback
/// up, so that the system's UDP counters count its own datagrams alone.
/// False, and nothing changed, when the system does not allow it.
bool EnterOwnNetwork();

/// Runs the plan in the scratch directory `dir` and prints its figures.
/// False when ombrel-send lost a reply, or (in a network of the benchmark's
/// own) a datagram was dropped for a full queue during its run; a missed
/// target is only printed.
bool RunFleetFigures(const FleetPlan& plan, const std::string& dir, bool ownNetwork);
