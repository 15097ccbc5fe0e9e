#include "send_devices.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "device_list.h"
#include "target_devices.h"
#include "target_ports.h"
#include "terminal.h"
#include "terminal_text.h"

namespace {

// Names each bad record the pattern picked, file and line, on standard error.
void ReportBadRecords(const TargetPick& pick) {
  for (const DeviceEntry& entry : pick.badRecords) Report(kSend, entry.fault);
}

// What the pattern picks: the first record of each name it matches, in
// device-list order, made devices when `devices` is set; each bad record
// picked is reported and left out. Exits on a fault, and when every record
// picked is bad.
TargetPick PickOrFail(const SendOptions& options, bool devices) {
  PickRules rules;
  rules.names = NamePick::kPattern;
  rules.devices = devices;
  rules.records = !devices;  // the devices alone are kept for the run
  TargetPick pick = PickListedTargets(options.devlist, options.pattern, rules);
  ReportBadRecords(pick);
  if (pick.fault == PickFault::kBadRecord) std::exit(2);
  if (pick.listFault == DeviceListFault::kCannotOpen)
    Fail(kSend, pick.error +
         "\nName the device list with -f FILE (default: devlist.txt in the working directory).");
  if (pick.fault != PickFault::kNoDevice || options.list) {
    if (pick.fault != PickFault::kNone) Fail(kSend, pick.error);
    return pick;
  }
  std::string flag = options.devlist == "devlist.txt" ? "" : " -f " + VisibleText(options.devlist);
  Fail(kSend, pick.error + "\nTry 'ombrel-send" + flag + " --list' to see the names it holds.");
}

}  // namespace

int ListMatches(const SendOptions& options) {
  bool escape = IsTerminal(StdStream::kOutput);
  TargetPick pick = PickOrFail(options, false);
  for (const DeviceEntry& entry : pick.records) {
    std::string row;
    for (const std::string* token : {&entry.name, &entry.ipAddress, &entry.rport, &entry.wport})
      row += (row.empty() ? "" : "\t") + (escape ? VisibleText(*token) : *token);
    row += "\n";
    std::fwrite(row.data(), 1, row.size(), stdout);
  }
  bool written = std::fflush(stdout) == 0 && !std::ferror(stdout);
  return written && pick.badRecords.empty() ? 0 : 1;
}

std::vector<TargetDevice> ChooseDevices(const SendOptions& options, std::size_t* badRecords) {
  TargetPick pick = PickOrFail(options, true);
  *badRecords = pick.badRecords.size();
  return std::move(pick.devices);
}

std::unique_ptr<UdpTransport> OpenTransportOrFail(const std::vector<TargetDevice>& devices,
                                                  TransportNotice notice) {
  auto transport = std::make_unique<UdpTransport>(std::move(notice));
  std::string why;
  int status = OpenReplyWait(transport.get(), &why);
  if (status >= 0) status = OpenTargetPorts(transport.get(), devices, &why);
  if (status >= 0) return transport;
  transport.reset();
  std::string hint = status == -EMFILE ? "\nEach port the devices use takes an open file: raise "
                                         "the limit on open files (ulimit -n)."
                                       : "";
  Fail(kSend, why + hint);
}
