#include "fleet_members.h"

#include <utility>

#include "api_support.h"

namespace {

// The good records and the bad ones, merged back into the list's order.
void MergeMembers(TargetPick* pick, FleetPick* fleet) {
  std::size_t bad = 0;
  auto badUpTo = [&](std::size_t good) {
    for (; bad < pick->badRecords.size() && pick->badPlaces[bad] <= good; ++bad) {
      DeviceEntry& entry = pick->badRecords[bad];
      fleet->members.push_back(
          {std::move(entry.name), CutText(entry.fault, OMBREL_ERROR_SIZE - 1)});
    }
  };
  fleet->members.reserve(pick->records.size() + pick->badRecords.size());
  for (std::size_t good = 0; good < pick->records.size(); ++good) {
    badUpTo(good);
    if (good < pick->devices.size()) fleet->memberOf.push_back(fleet->members.size());
    fleet->members.push_back({std::move(pick->records[good].name), {}});
  }
  badUpTo(pick->records.size());
}

}  // namespace

int PickFleet(const std::string& path, const std::string& pattern, bool devices, FleetPick* fleet) {
  PickRules rules;
  rules.names = NamePick::kPattern;
  rules.devices = devices;
  TargetPick pick = PickListedTargets(path, pattern, rules);
  // Bad records alone are a fleet too: each its own outcome.
  if (pick.fault != PickFault::kBadRecord) {
    if (int status = PickStatus(pick); status < 0) return status;
  }
  MergeMembers(&pick, fleet);
  fleet->devices = std::move(pick.devices);
  return OMBREL_OK;
}
