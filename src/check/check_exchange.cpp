#include "check_exchange.h"

#include <cstring>

#include "device_list.h"
#include "exchange_engine.h"
#include "udp_channel.h"
#include "udp_transport.h"

namespace {

// The first record that names the device, made a device to send to; else
// `run->unknown` says why there is none.
bool FindDevice(const CheckOptions& options, CheckRun* run, TargetDevice* device) {
  const std::string& name = options.limits.device;
  std::vector<DeviceEntry> entries;
  if (int error = ReadDeviceList(options.devlist.c_str(), &entries)) {
    run->unknown = "cannot read '" + options.devlist + "': " + std::strerror(error);
    return false;
  }
  for (const DeviceEntry& entry : entries) {
    if (entry.name != name) continue;
    if (entry.wport.empty()) {
      run->unknown = "the record of '" + name + "' in '" + options.devlist +
                     "' lacks IP ADDRESS, RPORT or WPORT";
      return false;
    }
    *device = MakeTargetDevice(entry.name, entry.ipAddress, PortNumber(entry.rport),
                               PortNumber(entry.wport));
    if (device->addressKnown) return true;
    run->unknown = "the address of '" + name + "' in '" + options.devlist + "', '" +
                   entry.ipAddress + "', is not a dotted-decimal IPv4 address";
    return false;
  }
  run->unknown = "no device '" + name + "' in '" + options.devlist + "'";
  return false;
}

// The engine's outcome as the verdict reads it; ports that could not be
// opened make the check UNKNOWN, as a fault of the host, not the device.
void TakeOutcome(const ExchangeOutcome& outcome, CheckRun* run) {
  if (outcome.end == ExchangeEnd::kNoPorts) {
    run->unknown = outcome.error;
    return;
  }
  CheckReply& reply = run->reply;
  reply.answered = outcome.answered;
  reply.letterOk = outcome.letterOk;
  reply.checksumOk = outcome.checksumOk;
  reply.payload = outcome.payload;
  reply.elapsedUs = outcome.elapsedMs * 1000;
  if (outcome.end != ExchangeEnd::kNoReply) reply.error = outcome.error;
}

}  // namespace

CheckRun RunCheck(const CheckOptions& options) {
  CheckRun run;
  TargetDevice device;
  if (!FindDevice(options, &run, &device)) return run;
  auto note = [&run](const std::string& text) { run.notices.push_back(text); };
  UdpTransport transport(note);
  if (int status = transport.Open()) {
    run.unknown = std::string("cannot wait for replies: ") + UDPStatusText(status);
    return run;
  }
  EngineSettings settings;
  settings.timeoutMs = static_cast<int>(options.limits.timeoutUs / 1000);
  ExchangeEngine engine(&transport, &SystemClock(), settings,
                        [&note](int, const std::string& text) { note(text); });
  ExchangeRequest request;
  request.device = engine.AddDevice(device);
  request.command = options.command;
  request.done = [&run](const ExchangeOutcome& outcome) { TakeOutcome(outcome, &run); };
  engine.Submit(std::move(request));
  engine.Run();
  return run;
}
