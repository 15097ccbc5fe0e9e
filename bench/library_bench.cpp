#include "library_bench.h"

#include <sys/wait.h>
#include <unistd.h>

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

// The system calls of one exchange of the benchmark's child in `mode`,
// counted by strace -f over two runs of different lengths so that the
// start and the end cancel out; -1 when strace is not installed or failed.
double CallsPerExchange(const Simulator& sim, const char* mode, const std::string& dir) {
  const char* strace = "/usr/bin/strace";
  if (access(strace, X_OK) != 0) return -1;
  std::string summary = dir + "/library-calls.txt";
  char self[4096];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) Die("readlink /proc/self/exe");
  self[length] = '\0';
  auto calls = [&](int count) {
    std::vector<std::string> args{strace,      "-f", "-c", "-o", summary, self,
                                  kCallsChild, mode, std::to_string(sim.rport),
                                  std::to_string(sim.wport), std::to_string(count)};
    pid_t child = StartQuiet(args);
    int status = 0;
    if (waitpid(child, &status, 0) != child) Die("waitpid");
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? CountedCalls(summary) : -1;
  };
  constexpr int kShort = 2000, kLong = 10000;
  long few = calls(kShort), many = calls(kLong);
  if (few < 0 || many < 0) return -1;
  return static_cast<double>(many - few) / (kLong - kShort);
}

// The library's system calls a query beside the bare client's.
void CallFigures(const std::string& dir) {
  Simulator sim = StartSimulator({});
  double library = CallsPerExchange(sim, "library", dir);
  double bare = CallsPerExchange(sim, "bare", dir);
  StopSimulator(sim);
  if (library < 0 || bare < 0) {
    std::printf("library calls:      not counted (no /usr/bin/strace, or a run failed)\n");
    return;
  }
  std::printf("library calls:      %.2f system calls a query through ombrel_query, a bare "
              "client %.2f (strace -f -c; aim: at most 4)\n",
              library, bare);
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

bool RunLibraryQueries(const Simulator& sim, int count) {
  ombrel_device* device = nullptr;
  bool ok = ombrel_open("127.0.0.1", sim.rport, sim.wport, &device) == OMBREL_OK;
  char payload[256];
  for (int i = 0; ok && i < count; ++i)
    ok = ombrel_query(device, "RXR", 4000, payload, sizeof payload, nullptr) == OMBREL_OK;
  ombrel_close(device);
  return ok;
}

bool RunLibraryFigures(int count, int devices, const std::string& dir) {
  bool ok = QueryFigures(count);
  CallFigures(dir);
  return (devices == 0 || FleetFigures(devices, dir)) && ok;
}
