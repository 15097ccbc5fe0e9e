#include "listed_devices.h"

#include "api_support.h"
#include "device_list.h"
#include "listed_target.h"
#include "terminal_text.h"
#include "udp_channel.h"

namespace {

// Replies are told apart by their source address and the port they come to.
int CheckReplyAddresses(const std::vector<TargetDevice>& devices) {
  std::size_t first = 0, second = 0;
  if (!FindReplyClash(devices, &first, &second)) return OMBREL_OK;
  return Failure(OMBREL_ERR_DEVLIST, ReplyClashText(devices, first, second));
}

}  // namespace

int ListedDevices(const char* path, const std::string& key, NamePick pick,
                  std::vector<TargetDevice>* devices) {
  // The reader checks every record's ports and names the file, line and device.
  DeviceList list = ReadDeviceList(path);
  if (list.fault != DeviceListFault::kNone) return Failure(OMBREL_ERR_DEVLIST, list.error);
  for (const DeviceEntry& entry :
       PickDevices(std::move(list.entries), key, pick == NamePick::kPattern)) {
    TargetDevice device;
    std::string why;
    if (!ListedTarget(entry, path, &device, &why)) return Failure(OMBREL_ERR_DEVLIST, why);
    devices->push_back(std::move(device));
  }
  if (devices->empty())
    return Failure(OMBREL_ERR_NOT_FOUND, "no device in '" + VisibleText(path) + "' " +
                                             (pick == NamePick::kExact ? "is named '" : "matches '") +
                                             VisibleText(key) + "'");
  return CheckReplyAddresses(*devices);
}

int CheckPort(const char* what, int port) {
  if (port >= 1 && port <= kUDPMaxPort) return OMBREL_OK;
  return Failure(OMBREL_ERR_ARGUMENT, std::string(what) + " " + std::to_string(port) +
                                          " is out of range 1-" + std::to_string(kUDPMaxPort));
}
