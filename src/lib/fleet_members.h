// The devices of a fleet: every record its pattern picks, in the list's
// order, a bad record among them as a device that cannot be sent to.
// ombrel_fleet_start and ombrel_list_name pick through here, so that a
// name's index is the same for both.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "target_devices.h"

/// One device of a fleet.
struct FleetMember {
  std::string name;
  /// Empty for a device sent to; for a bad record, its line
  /// "PATH:LINE: device 'NAME': ...", cut to an error buffer.
  std::string fault;
};

/// What a fleet's pattern picks.
struct FleetPick {
  std::vector<FleetMember> members;   ///< in the list's order
  std::vector<TargetDevice> devices;  ///< the good records made devices, in the list's order
  std::vector<std::size_t> memberOf;  ///< for each of `devices`, its index in `members`
};

/// Picks from the list at `path` every name `pattern` matches, the first
/// record of each, into `*fleet`; with `devices` false, names alone (a
/// short or clashing record is still a member). Returns OMBREL_OK, or
/// OMBREL_ERR_NOT_FOUND or OMBREL_ERR_DEVLIST with the line kept.
int PickFleet(const std::string& path, const std::string& pattern, bool devices, FleetPick* fleet);
