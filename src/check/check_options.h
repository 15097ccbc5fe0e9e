// check_ombrel's command line: the device, the command, the text its
// reply must hold, the limits on its time, and the plugin's timeout.
#pragma once

#include <string>

#include "check_verdict.h"
#include "command_line.h"
#include "seconds_text.h"

/// The plugin, as its lines name it; bad usage is an UNKNOWN line, exit 3.
extern const Program kCheck;

struct CheckOptions {
  std::string devlist = "/etc/ombrel/devlist.txt";  ///< -f
  std::string command = "RXR";                      ///< -s
  CheckLimits limits;  ///< -H as the device, -e, -w, -c, and -t as the timeout
};

/// Reads the command line; bad usage ends the program with an UNKNOWN line.
CheckOptions ParseCheckOptions(int argc, char** argv);
