#include "send_devices.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include "device_list.h"
#include "listed_target.h"
#include "terminal.h"
#include "terminal_text.h"
#include "udp_channel.h"

namespace {

// The records whose NAME the pattern matches, the first record of each
// name only, in device-list order.
std::vector<DeviceEntry> MatchDevices(const SendOptions& options) {
  DeviceList list = ReadDeviceList(options.devlist);
  if (list.fault == DeviceListFault::kCannotOpen)
    Fail(kSend, list.error +
         "\nName the device list with -f FILE (default: devlist.txt in the working directory).");
  if (list.fault != DeviceListFault::kNone) Fail(kSend, list.error);
  std::vector<DeviceEntry> matched = PickDevices(std::move(list.entries), options.pattern, true);
  if (!matched.empty()) return matched;
  std::string none = "no device in '" + VisibleText(options.devlist) + "' matches '" +
                     VisibleText(options.pattern) + "'";
  if (options.list) Fail(kSend, none);
  std::string flag = options.devlist == "devlist.txt" ? "" : " -f " + VisibleText(options.devlist);
  Fail(kSend, none + "\nTry 'ombrel-send" + flag + " --list' to see the names it holds.");
}

}  // namespace

int ListMatches(const SendOptions& options) {
  bool escape = IsTerminal(StdStream::kOutput);
  for (const DeviceEntry& entry : MatchDevices(options)) {
    std::string row;
    for (const std::string* token : {&entry.name, &entry.ipAddress, &entry.rport, &entry.wport})
      row += (row.empty() ? "" : "\t") + (escape ? VisibleText(*token) : *token);
    row += "\n";
    std::fwrite(row.data(), 1, row.size(), stdout);
  }
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}

std::vector<TargetDevice> ChooseDevices(const SendOptions& options) {
  std::vector<DeviceEntry> entries = MatchDevices(options);
  std::vector<TargetDevice> devices;
  devices.reserve(entries.size());
  for (const DeviceEntry& entry : entries) {
    TargetDevice device;
    std::string why;
    if (!ListedTarget(entry, options.devlist, &device, &why)) Fail(kSend, why);
    devices.push_back(std::move(device));
  }
  // Replies are told apart by their source address and the port they come to.
  std::size_t first = 0, second = 0;
  if (FindReplyClash(devices, &first, &second))
    Fail(kSend, ReplyClashText(devices, first, second) + ": their replies could not be told apart");
  return devices;
}

std::unique_ptr<UdpTransport> OpenTransportOrFail(const std::vector<TargetDevice>& devices,
                                                  TransportNotice notice) {
  auto transport = std::make_unique<UdpTransport>(std::move(notice));
  int status = transport->Open();
  if (status < 0) {
    transport.reset();
    Fail(kSend, "cannot wait for replies: " + std::string(UDPStatusText(status)));
  }
  for (const TargetDevice& device : devices) {
    std::string why;
    int port = 0;
    status = transport->OpenPortsAt(device, &why, &port);
    if (status >= 0) continue;
    transport.reset();
    std::string hint = status == -EMFILE ? "\nEach port the devices use takes an open file: raise "
                                           "the limit on open files (ulimit -n)."
                                         : "";
    std::string held = status == -EADDRINUSE && port == device.wport ? ReplyPortHeldText(device)
                                                                     : std::string();
    if (!held.empty()) Fail(kSend, held);
    Fail(kSend, "cannot open port " + std::to_string(port) + ": " + UDPStatusText(status) + hint);
  }
  return transport;
}

