// What ombrel-send tells of a whole run once it is over, as fping does:
// -a's devices that answered and -u's that did not, -s's counts and round
// trips, and the hint that a firewall may drop the replies when none came.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "exchange_engine.h"
#include "exchange_series.h"
#include "target_devices.h"

/// The outcomes of a run, counted as they come.
struct RunReport {
  SeriesTally total;                 ///< every exchange with every device
  /// Whether each device answered at least once, one bit a device, kept
  /// only when the end needs them.
  std::vector<bool> answered;
  std::size_t badRecords = 0;        ///< records picked that could not be used
  long long timedOut = 0;            ///< exchanges whose frames went out and got no reply
};

/// Counts the outcome of an exchange with device `device`.
void CountOutcome(RunReport* report, std::size_t device, const ExchangeOutcome& outcome);

/// The names of the devices that answered at least once (`alive`), or that
/// never did, one a line, in device order; in a visible form with `escape`.
std::string DeviceNames(const RunReport& report, const std::vector<TargetDevice>& devices,
                        bool alive, bool escape);

/// -s: the run's counts, round trips and time, in fping's -s layout.
std::string StatsText(const RunReport& report, std::size_t deviceCount, long long elapsedUs);

/// True when every exchange of the run went out and none was answered.
bool NoReplyAtAll(const RunReport& report);

/// The one-line hint for a run that got no reply at all: the reply ports
/// the firewall must let in, and where the rules are.
std::string FirewallHint(const std::vector<TargetDevice>& devices);
