// ombrel-sim: simulated Ombrel devices that answer command frames over
// UDP, with faults that can be switched on for testing.
#include <csignal>
#include <vector>

#include "sim_options.h"
#include "sim_report.h"
#include "sim_server.h"
#include "terminal.h"

namespace {

volatile std::sig_atomic_t StopSignal = 0;

void ReportStop(const SimConfig& config) {
  if (!config.quiet) SimReport("stopped by signal %d", static_cast<int>(StopSignal));
}

}  // namespace

int main(int argc, char** argv) {
  SetBinaryStdio();
  SimConfig config = ParseOptions(argc, argv);
  LoadReplies(&config);
  CheckDeviceListTarget(config);
  std::vector<SimDevice> devices = OpenDevices(&config);
  WriteSimulatorList(config, devices);
  unsigned waitSet = WaitOnDevices(devices);
  CatchStopRequests(&StopSignal);
  Announce(config, devices);
  Serve(config, devices, waitSet);
  ReportStop(config);
  CloseDevices(devices, waitSet);
  return 0;
}
