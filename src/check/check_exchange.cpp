#include "check_exchange.h"

#include "device_list.h"
#include "exchange_engine.h"
#include "plugin_line.h"
#include "target_devices.h"
#include "target_ports.h"
#include "udp_transport.h"

namespace {

// The first record that names the device, made a device to send to; else
// `run->unknown` says why there is none. A device that another of the
// list shares its address and reply port with is refused: the other's
// replies, from a check of it or from any other program, could be taken
// for this one's.
bool FindDevice(const CheckOptions& options, CheckRun* run, TargetDevice* device) {
  const std::string& name = options.limits.device;
  PickRules rules;
  rules.form = TextForm::kAsWritten;  // the plugin's line escapes what it quotes
  TargetPick pick = PickListedTargets(options.devlist, name, rules);
  if (pick.fault != PickFault::kNone) {
    run->unknown = pick.error;
    return false;
  }
  *device = pick.devices.front();
  if (device->addressKnown) return true;
  run->unknown = "the address of '" + name + "' in '" + options.devlist + "', '" +
                 device->Address() + "', is not a dotted-decimal IPv4 address";
  return false;
}

}  // namespace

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
  reply.elapsedUs = outcome.elapsedUs;
  if (outcome.end != ExchangeEnd::kNoReply) reply.error = outcome.error;
}

namespace {

// `text` with `name`, where it is longer than the line echoes, cut as Echoed cuts it.
void CutName(const std::string& name, std::string* text) {
  if (name.size() <= kEchoedBytes) return;
  std::string cut = Echoed(name);
  for (std::size_t at = text->find(name); at != std::string::npos; at = text->find(name, at))
    text->replace(at, name.size(), cut), at += cut.size();
}

CheckRun Exchange(const CheckOptions& options) {
  CheckRun run;
  TargetDevice device;
  if (!FindDevice(options, &run, &device)) return run;
  auto note = [&run](const std::string& text) { run.notices.push_back(text); };
  UdpTransport transport(note);
  if (OpenReplyWait(&transport, &run.unknown) < 0) return run;
  // The whole check within the timeout. The reply port is held alone
  // while a check runs, and the devices of a site mostly share theirs: a
  // monitoring system checks several devices at once, so the engine tries
  // a reply port in use again until it is free or the time is up.
  long long timeoutMs = options.limits.timeoutUs / 1000;
  long long deadlineMs = SystemClock().NowMs() + timeoutMs;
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

}  // namespace

CheckRun RunCheck(const CheckOptions& options) {
  CheckRun run = Exchange(options);
  CutName(options.limits.device, &run.unknown);
  CutName(options.devlist, &run.unknown);
  return run;
}
