#include "target_devices.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "device_table.h"
#include "index_table.h"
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

// Keeps the bad record `entry`, `good` good records picked before it.
void KeepBad(TargetPick* pick, const DeviceEntry& entry, std::size_t good) {
  pick->badRecords.push_back(entry);
  pick->badPlaces.push_back(good);
}

// Keeps `entry` with the good records picked or with the bad ones.
void KeepPicked(TargetPick* pick, const DeviceEntry& entry) {
  if (entry.fault.empty()) {
    pick->records.push_back(entry);
    return;
  }
  KeepBad(pick, entry, pick->records.size());
}

// The first record of the name `key`.
void PickNamedRecord(TargetPick* pick, const std::vector<DeviceEntry>& entries,
                     const std::string& key) {
  for (const DeviceEntry& entry : entries) {
    if (entry.name != key) continue;
    KeepPicked(pick, entry);
    return;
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

// The fault of a pick that found no good record, if it found none.
bool NothingGood(TargetPick* pick, std::size_t good, const std::string& path,
                 const std::string& key, const PickRules& rules) {
  if (good > 0) return false;
  if (pick->badRecords.empty()) {
    *pick = Failed(std::move(*pick), PickFault::kNoDevice,
                   NoDeviceText(path, key, rules.names, rules.form));
  } else {
    // The fault is written visibly already, whatever the form.
    std::string why = pick->badRecords.front().fault;
    *pick = Failed(std::move(*pick), PickFault::kBadRecord, std::move(why));
  }
  return true;
}

// The record a name picks made a device; faults for a short record or a
// clash with any other device of `list`.
TargetPick PickNamed(const DeviceList& list, const std::string& path, const std::string& key,
                     const PickRules& rules) {
  TargetPick pick;
  PickNamedRecord(&pick, list.entries, key);
  if (NothingGood(&pick, pick.records.size(), path, key, rules) || !rules.devices) return pick;
  const DeviceEntry& entry = pick.records.front();
  // The reader has checked every port there is; only a short last record lacks one.
  if (entry.wport.empty())
    return Failed(std::move(pick), PickFault::kShortRecord,
                  ShortRecordText(entry.name, path, rules.form));
  pick.devices.push_back(MakeTargetDevice(entry.name, entry.ipAddress, PortValue(entry.rport),
                                          PortValue(entry.wport)));
  if (!rules.records) pick.records.clear();
  TargetDevice other;
  bool before = false;
  const TargetDevice& device = pick.devices.front();
  if (!rules.refuseClash || !FindOtherAtReplyAddress(list.entries, device, &other, &before))
    return pick;
  std::string why = before ? ReplyClashText(other, device, rules.form)
                           : ReplyClashText(device, other, rules.form);
  return Failed(std::move(pick), PickFault::kReplyClash, std::move(why));
}

// What a pattern picks, taken record by record as the list is read: the
// first record of each name it matches, the names picked kept compactly
// to tell a name's later records, so that a large list costs little more
// than the devices picked.
class PatternPick {
 public:
  PatternPick(const std::string& key, const PickRules& rules) : key_(key), rules_(rules) {}

  /// Takes one record of the list, in the list's order.
  void Take(const DeviceEntry& entry) {
    if (entry.name != key_ && !NameMatches(key_, entry.name)) return;
    bool bad = !entry.fault.empty();
    if (!names_.Add(entry.name, entry.ipAddress, PortValue(entry.rport), PortValue(entry.wport),
                    bad))
      return;  // a later record of a name picked
    if (bad) return KeepBad(&pick_, entry, good_);
    // The reader has checked every port there is; only a short last record lacks one.
    if (entry.wport.empty() && !short_) {
      short_ = true;
      shortName_ = entry.name;
    }
    if (rules_.records) pick_.records.push_back(entry);
    ++good_;
  }

  /// The pick, once every record of the list at `path` is taken.
  TargetPick Finish(const std::string& path) {
    if (NothingGood(&pick_, good_, path, key_, rules_) || !rules_.devices) return std::move(pick_);
    if (short_)
      return Failed(std::move(pick_), PickFault::kShortRecord,
                    ShortRecordText(shortName_, path, rules_.form));
    MakeDevices();
    ReplyClash clash;
    if (!rules_.refuseClash || !FirstReplyClash(pick_.devices, &clash)) return std::move(pick_);
    std::string why =
        ReplyClashText(pick_.devices[clash.first], pick_.devices[clash.second], rules_.form);
    return Failed(std::move(pick_), PickFault::kReplyClash, std::move(why));
  }

 private:
  // The good records made devices, in room for them alone; the names go.
  void MakeDevices() {
    names_.DropNames();  // only At from here: its devices are made in its place
    pick_.devices.reserve(good_);
    TargetDevice device;
    for (std::size_t i = 0; i < names_.size(); ++i)
      if (names_.At(i, &device) == TableHit::kFound) pick_.devices.push_back(std::move(device));
    names_ = DeviceTable();
  }

  const std::string& key_;
  const PickRules& rules_;
  DeviceTable names_;      // the first record of each name picked
  std::size_t good_ = 0;   // good records picked
  bool short_ = false;     // a good record picked lacks fields
  std::string shortName_;  // the first such
  TargetPick pick_;
};

TargetPick Unusable(const DeviceList& list) {
  TargetPick pick;
  pick.listFault = list.fault;
  return Failed(std::move(pick), PickFault::kListUnusable, list.error);
}

}  // namespace

std::uint64_t ReplyAddressKey(std::uint32_t ip, int port) {
  return static_cast<std::uint64_t>(ip) << 16 | static_cast<std::uint16_t>(port);
}

std::string TargetDevice::Address() const {
  if (const std::string* text = written_.get()) return *text;
  if (!addressKnown) return std::string();
  // The parser takes the dotted-decimal form alone, so this is the text as
  // it was written.
  UDPAddressBuffer dotted;
  UDPAddressText(ip, dotted);
  return dotted;
}

bool SameRecord(const TargetDevice& one, const TargetDevice& other) {
  return one.name == other.name && one.Address() == other.Address() && one.rport == other.rport &&
         one.wport == other.wport;
}

TargetDevice MakeTargetDevice(const std::string& name, const std::string& address, int rport,
                              int wport) {
  TargetDevice device = MakeTargetDevice(name, 0, rport, wport);
  device.addressKnown = UDPParseAddress(address, &device.ip);
  if (!device.addressKnown) device.written_ = TargetDevice::KeptText(address);
  return device;
}

TargetDevice MakeTargetDevice(std::string name, std::uint32_t ip, int rport, int wport) {
  TargetDevice device;
  device.name = std::move(name);
  device.rport = rport;
  device.wport = wport;
  device.addressKnown = true;
  device.ip = ip;
  return device;
}

bool FirstReplyClash(const std::vector<TargetDevice>& devices, ReplyClash* clash) {
  // In list order, each known reply address noted at its first device: the
  // first device whose address is noted already is the earliest second
  // device at any address, and its pair the one to tell. 8 bytes a device.
  IndexTable firsts;
  auto keyOf = [&devices](std::uint32_t d) {
    return ReplyAddressKey(devices[d].ip, devices[d].wport);
  };
  firsts.Reserve(devices.size(), keyOf);
  for (std::size_t d = 0; d < devices.size(); ++d) {
    if (!devices[d].addressKnown) continue;
    std::uint64_t key = keyOf(static_cast<std::uint32_t>(d));
    std::uint32_t first = firsts.Find(key, [&](std::uint32_t other) { return keyOf(other) == key; });
    if (first != IndexTable::kNone) {
      *clash = {first, d};
      return true;
    }
    firsts.Add(key, static_cast<std::uint32_t>(d), keyOf);
  }
  return false;
}

TargetPick PickTargets(const DeviceList& list, const std::string& path, const std::string& key,
                       const PickRules& rules) {
  if (list.fault != DeviceListFault::kNone) return Unusable(list);
  if (rules.names == NamePick::kExact) return PickNamed(list, path, key, rules);
  PatternPick pattern(key, rules);
  for (const DeviceEntry& entry : list.entries) pattern.Take(entry);
  return pattern.Finish(path);
}

TargetPick PickListedTargets(const std::string& path, const std::string& key,
                             const PickRules& rules) {
  if (rules.names == NamePick::kExact) return PickTargets(ReadDeviceList(path), path, key, rules);
  // Record by record: the list is never held whole.
  PatternPick pattern(key, rules);
  DeviceList list =
      ReadDeviceRecords(path, [&pattern](DeviceEntry* entry) { pattern.Take(*entry); });
  if (list.fault != DeviceListFault::kNone) return Unusable(list);
  return pattern.Finish(path);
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
         "' are both at " + Shown(second.Address(), form) + " with replies to port " +
         std::to_string(second.wport) + ": their replies could not be told apart";
}
