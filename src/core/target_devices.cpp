#include "target_devices.h"

#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "name_pattern.h"
#include "terminal_text.h"
#include "udp_channel.h"

namespace {

std::string Shown(const std::string& text, TextForm form) {
  return form == TextForm::kVisible ? VisibleText(text) : text;
}

TargetPick Failed(TargetPick pick, PickFault fault, std::string error) {
  pick.devices.clear();
  pick.fault = fault;
  pick.error = std::move(error);
  return pick;
}

// Keeps `entry` with the good records picked or with the bad ones.
void KeepPicked(TargetPick* pick, const DeviceEntry& entry) {
  if (entry.fault.empty()) {
    pick->records.push_back(entry);
    return;
  }
  pick->badRecords.push_back(entry);
  pick->badPlaces.push_back(pick->records.size());
}

// The first record of each name that `key` picks, in the list's order.
void PickRecords(TargetPick* pick, const std::vector<DeviceEntry>& entries,
                 const std::string& key, NamePick names) {
  if (names == NamePick::kExact) {
    for (const DeviceEntry& entry : entries) {
      if (entry.name != key) continue;
      KeepPicked(pick, entry);
      break;
    }
    return;
  }
  std::unordered_set<std::string_view> seen;
  seen.reserve(entries.size());
  for (const DeviceEntry& entry : entries) {
    if (!seen.insert(entry.name).second) continue;
    if (entry.name != key && !(names == NamePick::kPattern && NameMatches(key, entry.name)))
      continue;
    KeepPicked(pick, entry);
  }
}

// True when `entry`, not a record of `device`'s name, is at its reply address.
bool AtReplyAddressOf(const DeviceEntry& entry, const TargetDevice& device) {
  // The port first: parsing every address would double the cost of a long
  // list. A bad record is no device, and waits for no reply.
  if (entry.name == device.name || !entry.fault.empty() || entry.wport.empty() ||
      PortValue(entry.wport) != device.wport)
    return false;
  std::uint32_t ip = 0;
  return UDPParseAddress(entry.ipAddress, &ip) && ip == device.ip;
}

// The first device of another name in `entries` that `device`, the first
// record of its name, shares its reply address with; false when none does.
// `before` tells whether that device comes first in the list.
bool FindOtherAtReplyAddress(const std::vector<DeviceEntry>& entries, const TargetDevice& device,
                             TargetDevice* other, bool* before) {
  if (!device.addressKnown) return false;
  // The names met before a record, counted only once a record at the
  // address comes, to tell whether it is the first of its name.
  std::unordered_set<std::string_view> seen;
  std::size_t seenUpTo = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const DeviceEntry& entry = entries[i];
    if (!AtReplyAddressOf(entry, device)) continue;
    if (seenUpTo == 0) seen.reserve(i);
    for (; seenUpTo < i; ++seenUpTo) seen.insert(entries[seenUpTo].name);
    if (seen.count(entry.name) != 0) continue;  // not the record of a device
    *other = MakeTargetDevice(entry.name, entry.ipAddress, PortValue(entry.rport), device.wport);
    *before = seen.count(device.name) == 0;
    return true;
  }
  return false;
}

// The picked records made devices; faults for a short record or a clash.
TargetPick MakeDevices(TargetPick pick, const DeviceList& list, const std::string& path,
                       const PickRules& rules) {
  pick.devices.reserve(pick.records.size());  // a fleet's devices, without room to spare
  for (const DeviceEntry& entry : pick.records) {
    // The reader has checked every port there is; only a short last record lacks one.
    if (entry.wport.empty())
      return Failed(std::move(pick), PickFault::kShortRecord,
                    ShortRecordText(entry.name, path, rules.form));
    pick.devices.push_back(MakeTargetDevice(entry.name, entry.ipAddress, PortValue(entry.rport),
                                            PortValue(entry.wport)));
  }
  if (!rules.refuseClash) return pick;
  if (rules.names == NamePick::kPattern) {
    std::vector<std::size_t> partners = ReplyClashPartners(pick.devices);
    for (std::size_t d = 0; d < partners.size(); ++d) {
      if (partners[d] == kNoPartner || partners[d] > d) continue;
      std::string why = ReplyClashText(pick.devices[partners[d]], pick.devices[d], rules.form);
      return Failed(std::move(pick), PickFault::kReplyClash, std::move(why));
    }
    return pick;
  }
  TargetDevice other;
  bool before = false;
  const TargetDevice& device = pick.devices.front();
  if (!FindOtherAtReplyAddress(list.entries, device, &other, &before)) return pick;
  std::string why = before ? ReplyClashText(other, device, rules.form)
                           : ReplyClashText(device, other, rules.form);
  return Failed(std::move(pick), PickFault::kReplyClash, std::move(why));
}

}  // namespace

std::uint64_t ReplyAddressKey(std::uint32_t ip, int port) {
  return static_cast<std::uint64_t>(ip) << 16 | static_cast<std::uint16_t>(port);
}

bool SameRecord(const TargetDevice& one, const TargetDevice& other) {
  return one.name == other.name && one.address == other.address && one.rport == other.rport &&
         one.wport == other.wport;
}

TargetDevice MakeTargetDevice(const std::string& name, const std::string& address, int rport,
                              int wport) {
  TargetDevice device;
  device.name = name;
  device.address = address;
  device.rport = rport;
  device.wport = wport;
  device.addressKnown = UDPParseAddress(address, &device.ip);
  return device;
}

std::vector<std::size_t> ReplyClashPartners(const std::vector<TargetDevice>& devices) {
  // The first two devices at each reply address.
  std::unordered_map<std::uint64_t, std::pair<std::size_t, std::size_t>> firstTwo;
  for (std::size_t d = 0; d < devices.size(); ++d) {
    if (!devices[d].addressKnown) continue;
    auto [slot, added] = firstTwo.try_emplace(ReplyAddressKey(devices[d].ip, devices[d].wport),
                                              d, kNoPartner);
    if (!added && slot->second.second == kNoPartner) slot->second.second = d;
  }
  std::vector<std::size_t> partners(devices.size(), kNoPartner);
  for (std::size_t d = 0; d < devices.size(); ++d) {
    if (!devices[d].addressKnown) continue;
    auto [first, second] = firstTwo.at(ReplyAddressKey(devices[d].ip, devices[d].wport));
    partners[d] = first != d ? first : second;
  }
  return partners;
}

TargetPick PickTargets(const DeviceList& list, const std::string& path, const std::string& key,
                       const PickRules& rules) {
  TargetPick pick;
  if (list.fault != DeviceListFault::kNone) {
    pick.listFault = list.fault;
    return Failed(std::move(pick), PickFault::kListUnusable, list.error);
  }
  PickRecords(&pick, list.entries, key, rules.names);
  if (pick.records.empty() && pick.badRecords.empty())
    return Failed(std::move(pick), PickFault::kNoDevice,
                  NoDeviceText(path, key, rules.names, rules.form));
  if (pick.records.empty()) {
    // The fault is written visibly already, whatever the form.
    std::string why = pick.badRecords.front().fault;
    return Failed(std::move(pick), PickFault::kBadRecord, std::move(why));
  }
  if (!rules.devices) return pick;
  return MakeDevices(std::move(pick), list, path, rules);
}

TargetPick PickListedTargets(const std::string& path, const std::string& key,
                             const PickRules& rules) {
  return PickTargets(ReadDeviceList(path), path, key, rules);
}

std::string NoDeviceText(const std::string& path, const std::string& key, NamePick names,
                         TextForm form) {
  return "no device in '" + Shown(path, form) + "' " +
         (names == NamePick::kExact ? "is named '" : "matches '") + Shown(key, form) + "'";
}

std::string ShortRecordText(const std::string& name, const std::string& path, TextForm form) {
  return "the record of '" + Shown(name, form) + "' in '" + Shown(path, form) +
         "' lacks IP ADDRESS, RPORT or WPORT";
}

std::string ReplyClashText(const TargetDevice& first, const TargetDevice& second, TextForm form) {
  return "devices '" + Shown(first.name, form) + "' and '" + Shown(second.name, form) +
         "' are both at " + Shown(second.address, form) + " with replies to port " +
         std::to_string(second.wport) + ": their replies could not be told apart";
}
