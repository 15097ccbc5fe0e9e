// ombrel-sim's command line: the settings of a run, the reply table that
// --replies names, and the file that --devlist may write over.
#pragma once

#include <cstdint>
#include <string>

#include "simulated_device.h"

/// What one run of the simulator serves, and how.
struct SimConfig {
  std::string address = "127.0.0.1";  ///< the first device's address, as given
  std::uint32_t firstAddress = 0;     ///< it parsed (network byte order)
  int rport = 5000;                   ///< where frames are read (0: a free port)
  int wport = 5001;                   ///< where replies go (0: a free port)
  unsigned long devices = 1;
  unsigned long silentEvery = 0;  ///< every Nth device never answers (0: none)
  std::string devlistPath;        ///< the device list to write ("": none)
  bool force = false;             ///< write it over whatever the file holds
  std::string repliesPath;        ///< the reply table to answer from ("": the built-in answers)
  bool quiet = false;             ///< no line a frame on standard error
  bool background = false;        ///< serve in the background once listening
  SimulatorOptions sim;
  ReplyTable replies;  ///< the table read from repliesPath, which sim.replies points to
};

/// The settings from the command line. --help and --version print and
/// exit 0; a bad option or value is reported and exits 2.
SimConfig ParseOptions(int argc, char** argv);

/// --replies: reads the table into `config`; a file that cannot be read, or
/// its first bad line, is reported and exits 2.
void LoadReplies(SimConfig* config);

/// --devlist never writes through a symbolic link, one that points nowhere
/// included, even with --force: such a path is reported and exits 2.
/// Unless --force, it refuses to write over a file that holds
/// anything but a device list a simulator wrote, so that a list kept by
/// hand is not lost: such a file is reported and exits 1. A path that is
/// no regular file (a FIFO, a device, a directory), even with --force, or
/// a list that cannot be read, is reported and exits 2. A file that is not
/// there is no obstacle.
void CheckDeviceListTarget(const SimConfig& config);
