#include "library_bench.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_process.h"
#include "ombrel.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Queries one after another on one handle; their round trips in microseconds.
bool QueryFigures(int count) {
  Simulator sim = StartSimulator({});
  ombrel_device* device = nullptr;
  bool ok = ombrel_open("127.0.0.1", sim.rport, sim.wport, &device) == OMBREL_OK;
  std::vector<double> micros;
  static char payload[OMBREL_PAYLOAD_SIZE];
  Clock::time_point start = Clock::now();
  for (int i = 0; ok && i < count; ++i) {
    Clock::time_point sent = Clock::now();
    ombrel_reply reply;
    ok = ombrel_query(device, "RXR", 4000, payload, sizeof payload, &reply) == OMBREL_OK;
    micros.push_back(Seconds(sent) * 1e6);
  }
  double total = Seconds(start);
  ombrel_close(device);
  StopSimulator(sim);
  if (!ok || micros.empty()) {
    std::printf("library: a query failed: %s\n", ombrel_last_error());
    return false;
  }
  std::sort(micros.begin(), micros.end());
  std::printf("library: %d queries one after another in %.3f s: %.0f a second, round trip "
              "median %.0f us, 99th percentile %.0f us\n",
              count, total, count / total, micros[micros.size() / 2],
              micros[micros.size() * 99 / 100]);
  return true;
}

// One command to every device of a simulated fleet, every outcome taken.
bool FleetFigures(int devices, const std::string& dir) {
  std::string devlist = dir + "/library-devlist.txt";
  Simulator sim = StartSimulator(
      {"--devices", std::to_string(devices), "--devlist", devlist, "--force"}, "127.0.1.1");
  Clock::time_point start = Clock::now();
  ombrel_fleet* fleet = nullptr;
  bool ok = ombrel_fleet_start(devlist.c_str(), "*", "RXR", 4000, &fleet) == OMBREL_OK;
  int answered = 0;
  ombrel_outcome outcome;
  while (ok && ombrel_fleet_next(fleet, -1, &outcome, nullptr, 0, nullptr, 0) == OMBREL_OK)
    answered += outcome.status == OMBREL_OK;
  double total = Seconds(start);
  ombrel_fleet_close(fleet);
  StopSimulator(sim);
  std::printf("library: a fleet of %d devices, %d answered, in %.3f s\n", devices, answered,
              total);
  return ok && answered == devices;
}

}  // namespace

bool RunLibraryFigures(int count, int devices, const std::string& dir) {
  bool ok = QueryFigures(count);
  return (devices == 0 || FleetFigures(devices, dir)) && ok;
}
