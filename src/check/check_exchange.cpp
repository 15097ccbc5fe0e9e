#include "check_exchange.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "device_list.h"
#include "exchange_engine.h"
#include "listed_target.h"
#include "udp_channel.h"
#include "udp_transport.h"

namespace {

// The first record that names the device, made a device to send to; else
// `run->unknown` says why there is none.
bool FindDevice(const CheckOptions& options, CheckRun* run, TargetDevice* device) {
  const std::string& name = options.limits.device;
  DeviceList list = ReadDeviceList(options.devlist);
  if (list.fault != DeviceListFault::kNone) {
    run->unknown = list.error;
    return false;
  }
  std::vector<DeviceEntry> picked = PickDevices(std::move(list.entries), name, false);
  if (picked.empty()) {
    run->unknown = "no device '" + name + "' in '" + options.devlist + "'";
    return false;
  }
  const DeviceEntry& entry = picked.front();
  if (!ListedTarget(entry, options.devlist, device, &run->unknown)) return false;
  if (device->addressKnown) return true;
  run->unknown = "the address of '" + name + "' in '" + options.devlist + "', '" +
                 entry.ipAddress + "', is not a dotted-decimal IPv4 address";
  return false;
}

// The transport's line is a warning for the programs that go on; here it is the verdict.
std::string VerdictText(const std::string& why) {
  constexpr char kWarning[] = "WARNING: ";
  return why.rfind(kWarning, 0) == 0 ? why.substr(sizeof kWarning - 1) : why;
}

// How long to wait before trying a reply port in use again.
constexpr int kPortRetryMs = 20;

// Opens the device's ports by `deadlineMs`. The reply port is held alone
// while a check runs, and the devices of a site mostly share theirs: a
// monitoring system checks several devices at once, so a port in use is
// tried again until it is free or the time is up. Else `run->unknown`
// says why the ports cannot be had.
bool OpenPortsBy(UdpTransport* transport, const TargetDevice& device, long long deadlineMs,
                 CheckRun* run) {
  for (;;) {
    std::string why;
    int port = 0;
    int status = transport->OpenPortsAt(device, &why, &port);
    if (status >= 0) return true;
    if (status != -EADDRINUSE || SystemClock().NowMs() + kPortRetryMs >= deadlineMs) {
      run->unknown = VerdictText(why);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kPortRetryMs));
  }
}

}  // namespace

void TakeOutcome(const ExchangeOutcome& outcome, CheckRun* run) {
  if (outcome.end == ExchangeEnd::kNoPorts) {
    run->unknown = VerdictText(outcome.error);
    return;
  }
  CheckReply& reply = run->reply;
  reply.answered = outcome.answered;
  reply.letterOk = outcome.letterOk;
  reply.checksumOk = outcome.checksumOk;
  reply.payload = outcome.payload;
  reply.elapsedUs = outcome.elapsedUs;
  if (outcome.end != ExchangeEnd::kNoReply) reply.error = outcome.error;
}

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
  // The whole check, the wait for a port included, within the timeout.
  long long timeoutMs = options.limits.timeoutUs / 1000;
  long long deadlineMs = SystemClock().NowMs() + timeoutMs;
  if (!OpenPortsBy(&transport, device, deadlineMs, &run)) return run;
  EngineSettings settings;
  settings.timeoutMs = static_cast<int>(timeoutMs);
  ExchangeEngine engine(&transport, &SystemClock(), settings,
                        [&note](int, const std::string& text) { note(text); });
  ExchangeRequest request;
  request.device = engine.AddDevice(device);
  request.command = options.command;
  request.deadlineMs = deadlineMs;
  request.done = [&run](const ExchangeOutcome& outcome) { TakeOutcome(outcome, &run); };
  engine.Submit(std::move(request));
  engine.Run();
  return run;
}
