// check_ombrel's one exchange: the device looked up in the device list,
// one command sent through the exchange engine on UDP, its reply taken.
#pragma once

#include <string>
#include <vector>

#include "check_options.h"
#include "check_verdict.h"
#include "exchange_engine.h"

/// What one check found out.
struct CheckRun {
  /// Why the check could not be made (no such device, a record it cannot
  /// use, ports that cannot be opened): the plugin's UNKNOWN; empty when made.
  std::string unknown;
  CheckReply reply;                  ///< what came back, when made
  std::vector<std::string> notices;  ///< the engine's warning lines, in order
};

/// Keeps the engine's `outcome` in `run` as the verdict reads it; ports
/// that could not be opened make the check UNKNOWN, as a fault of the
/// host, not the device.
void TakeOutcome(const ExchangeOutcome& outcome, CheckRun* run);

/// Looks up the device and does the exchange; a name too long for the
/// line is cut in the reason it gives, as Echoed cuts it.
CheckRun RunCheck(const CheckOptions& options);
