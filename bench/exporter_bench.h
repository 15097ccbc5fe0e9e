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

/// Probe rates to measure.
struct RatePlan {
  int clients = 200;     ///< at once, each on a connection kept open
  int probes = 20000;    ///< each run
  int devices = 1000;    ///< simulated, all probed
  int bigList = 100000;  ///< records in the larger list, the simulated ones among them
};

/// Prints the exporter's probes per second and CPU per probe with a list
/// of `devices` and one of `bigList` records, and the blackbox exporter's
/// DNS prober's at the same load where it and dnsmasq are installed. False
/// when a probe of the exporter failed.
bool RunProbeRates(const RatePlan& plan, const std::string& exporter, const std::string& dir);

/// Runs the plan against `exporter` in the scratch directory `dir` and
/// prints its figures. False when a probe failed.
bool RunExporterFigures(const ExporterPlan& plan, const std::string& exporter,
                        const std::string& dir);
