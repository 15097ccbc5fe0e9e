// Exporter figures: many probes at once over HTTP, each waiting for a slow
// simulated device, with the exporter's memory and threads while they wait.
#pragma once

#include <string>

/// One load to measure.
struct ExporterPlan {
  int probes = 1000;   ///< at once, one device each
  int delayMs = 1000;  ///< the simulator's reply delay, so that all wait together
  int rounds = 3;      ///< the load repeated, to show memory does not grow
};

/// Runs the plan against `exporter` in the scratch directory `dir` and
/// prints its figures. False when a probe failed.
bool RunExporterFigures(const ExporterPlan& plan, const std::string& exporter,
                        const std::string& dir);
