#include "listed_target.h"

#include "terminal_text.h"

std::string ShortRecordText(const std::string& name, const std::string& path) {
  return "the record of '" + VisibleText(name) + "' in '" + VisibleText(path) +
         "' lacks IP ADDRESS, RPORT or WPORT";
}

bool ListedTarget(const DeviceEntry& entry, const std::string& path, TargetDevice* device,
                  std::string* why) {
  // The reader has checked every port there is; only a short last record lacks one.
  if (entry.wport.empty()) {
    *why = ShortRecordText(entry.name, path);
    return false;
  }
  *device = MakeTargetDevice(entry.name, entry.ipAddress, PortValue(entry.rport),
                             PortValue(entry.wport));
  return true;
}

std::string ReplyClashText(const std::vector<TargetDevice>& devices, std::size_t first,
                           std::size_t second) {
  return "devices '" + VisibleText(devices[first].name) + "' and '" +
         VisibleText(devices[second].name) + "' are both at " +
         VisibleText(devices[second].address) + " with replies to port " +
         std::to_string(devices[second].wport);
}
