// ombrel-sim's devices on the network: a channel each on consecutive
// addresses, the device list that names them, and the serving of their
// frames until a stop request.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim_options.h"

/// One simulated device: its channel and the frames it has had.
struct SimDevice {
  unsigned channel = 0;
  std::uint32_t ipv4 = 0;  ///< its address, network byte order
  std::string address;     ///< the same, dotted decimal
  bool silent = false;  ///< never answers (--silent-every)
  unsigned long frames = 0;
};

/// Binds a channel for each device, from --address on, all on one RPORT,
/// and stores the ports picked for 0 in `config`. A port another program
/// serves already on one of the addresses, or a binding that fails, is
/// reported and exits 1.
std::vector<SimDevice> OpenDevices(SimConfig* config);

/// --devlist: writes the device list that names the devices, for the
/// console and ombrel-send; a file that cannot be written is reported and exits 1.
void WriteSimulatorList(const SimConfig& config, const std::vector<SimDevice>& devices);

/// One wait set that holds every device's channel, so that a wake costs
/// what is ready; a failure is reported and exits 1.
unsigned WaitOnDevices(const std::vector<SimDevice>& devices);

/// Tells of the faults switched on, on standard error, then prints
/// "listening on ADDRESS:RPORT, replying to port WPORT" on standard output.
void Announce(const SimConfig& config, const std::vector<SimDevice>& devices);

/// Answers frames until a stop request ends a wait; delayed replies still
/// pending then are dropped.
void Serve(const SimConfig& config, std::vector<SimDevice>& devices, unsigned waitSet);

/// Closes the wait set and the devices' channels.
void CloseDevices(const std::vector<SimDevice>& devices, unsigned waitSet);
