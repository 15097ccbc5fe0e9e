// ombrel-sim: simulated Ombrel devices that answer command frames over
// UDP, with faults that can be switched on for testing.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "background.h"
#include "sim_options.h"
#include "sim_report.h"
#include "sim_server.h"
#include "terminal.h"

namespace {

volatile std::sig_atomic_t StopSignal = 0;

void ReportStop(const SimConfig& config) {
  if (!config.quiet) SimReport("stopped by signal %d", static_cast<int>(StopSignal));
}

// --background: the caller gets the serving copy's process id on standard
// output, and its status 0, only once the devices listen and their list is
// written; the copy goes on from here.
void GoOnInBackground(const SimConfig& config) {
  if (!config.background) return;
  long child = GoIntoBackground();
  if (child < 0)
    SimFail(1, "--background: cannot serve in the background: %s", std::strerror(static_cast<int>(-child)));
  if (child == 0) return;
  std::printf("%ld\n", child);
  if (std::fflush(stdout) != 0) {
    // A copy whose id never reached the caller could not be stopped by it.
    int error = errno;
    int stopped = StopBackground(child);
    if (stopped < 0)
      SimFail(1, "standard output: %s; process %ld serves on, and cannot be stopped: %s",
              std::strerror(error), child, std::strerror(-stopped));
    SimFail(1, "standard output: %s; the devices are stopped", std::strerror(error));
  }
  std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  SetBinaryStdio();
  SimConfig config = ParseOptions(argc, argv);
  LoadReplies(&config);
  CheckDeviceListTarget(config);
  std::vector<SimDevice> devices = OpenDevices(&config);
  WriteSimulatorList(config, devices);
  GoOnInBackground(config);
  unsigned waitSet = WaitOnDevices(devices);
  CatchStopRequests(&StopSignal);
  Announce(config, devices);
  Serve(config, devices, waitSet);
  ReportStop(config);
  CloseDevices(devices, waitSet);
  return 0;
}
