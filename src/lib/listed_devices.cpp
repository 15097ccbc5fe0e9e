#include "listed_devices.h"

#include <cstring>
#include <set>

#include "api_support.h"
#include "device_list.h"
#include "name_pattern.h"
#include "terminal_text.h"

namespace {

bool Picked(const std::string& name, const std::string& key, NamePick pick) {
  return name == key || (pick == NamePick::kPattern && NameMatches(key, name));
}

// Replies are told apart by their source address and the port they come to.
int CheckReplyAddresses(const std::vector<TargetDevice>& devices) {
  std::size_t first = 0, second = 0;
  if (!FindReplyClash(devices, &first, &second)) return OMBREL_OK;
  return Failure(OMBREL_ERR_DEVLIST, "devices '" + VisibleText(devices[first].name) + "' and '" +
                                         VisibleText(devices[second].name) + "' are both at " +
                                         VisibleText(devices[second].address) +
                                         " with replies to port " +
                                         std::to_string(devices[second].wport));
}

}  // namespace

int ListedDevices(const char* path, const std::string& key, NamePick pick,
                  std::vector<TargetDevice>* devices) {
  std::vector<DeviceEntry> entries;
  if (int error = ReadDeviceList(path, &entries))
    return Failure(OMBREL_ERR_DEVLIST,
                   "cannot read '" + VisibleText(path) + "': " + std::strerror(error));
  std::set<std::string> seen;
  for (const DeviceEntry& entry : entries) {
    if (!seen.insert(entry.name).second || !Picked(entry.name, key, pick)) continue;
    if (entry.wport.empty())
      return Failure(OMBREL_ERR_DEVLIST, "the record of '" + VisibleText(entry.name) + "' in '" +
                                             VisibleText(path) +
                                             "' lacks IP ADDRESS, RPORT or WPORT");
    TargetDevice device = MakeTargetDevice(entry.name, entry.ipAddress, PortNumber(entry.rport),
                                           PortNumber(entry.wport));
    if (CheckPort("RPORT", device.rport) != OMBREL_OK ||
        CheckPort("WPORT", device.wport) != OMBREL_OK)
      return Failure(OMBREL_ERR_DEVLIST, "the record of '" + VisibleText(entry.name) + "': " +
                                             LastErrorText());
    devices->push_back(std::move(device));
  }
  if (devices->empty())
    return Failure(OMBREL_ERR_NOT_FOUND, "no device in '" + VisibleText(path) + "' " +
                                             (pick == NamePick::kExact ? "is named '" : "matches '") +
                                             VisibleText(key) + "'");
  return CheckReplyAddresses(*devices);
}

int CheckPort(const char* what, int port) {
  if (port >= 1 && port <= 65535) return OMBREL_OK;
  return Failure(OMBREL_ERR_ARGUMENT,
                 std::string(what) + " " + std::to_string(port) + " is out of range 1-65535");
}
