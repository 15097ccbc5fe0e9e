// One device: ombrel_open, ombrel_open_listed, ombrel_query and
// ombrel_close. Each device has an exchange engine of its
// own, run on the caller's thread for the length of one query.
#include <memory>
#include <string>
#include <vector>

#include "api_support.h"
#include "exchange_engine.h"
#include "target_ports.h"
#include "udp_transport.h"

struct ombrel_device {
  UdpTransport transport;
  // Its ports go when a query ends, for the host's other programs; the
  // next query takes them again, and the ledger hands the letters over.
  ExchangeEngine engine{&transport, &SystemClock(),
                        EngineSettings{kDefaultReplyTimeoutMs, 0, 0, kSharedPortIdleMs}, nullptr};
  std::size_t index = 0;
};

namespace {

// Opens the ports of `target` and makes the handle.
int OpenTarget(const TargetDevice& target, ombrel_device** device) {
  auto opened = std::make_unique<ombrel_device>();
  std::string why;
  if (OpenReplyWait(&opened->transport, &why) < 0 ||
      OpenTargetPorts(&opened->transport, {target}, &why) < 0)
    return Failure(OMBREL_ERR_PORT, why);
  opened->index = opened->engine.AddDevice(target);
  *device = opened.release();
  return OMBREL_OK;
}

}  // namespace

extern "C" {

int OMBREL_CALL ombrel_open(const char* ip, std::int32_t rport, std::int32_t wport, ombrel_device** device) {
  return Guarded([&] {
    if (device == nullptr) return Failure(OMBREL_ERR_ARGUMENT, "no place for the handle (null)");
    *device = nullptr;
    if (ip == nullptr) return Failure(OMBREL_ERR_ARGUMENT, "no IP address given (null)");
    if (int status = CheckPort("RPORT", rport); status < 0) return status;
    if (int status = CheckPort("WPORT", wport); status < 0) return status;
    TargetDevice target = MakeTargetDevice(ip, ip, rport, wport);
    if (!target.addressKnown)
      return Failure(OMBREL_ERR_ARGUMENT,
                     "'" + std::string(ip) + "' is not a dotted-decimal IPv4 address");
    return OpenTarget(target, device);
  });
}

int OMBREL_CALL ombrel_open_listed(const char* devlist_path, const char* name, ombrel_device** device) {
  return Guarded([&] {
    if (device == nullptr) return Failure(OMBREL_ERR_ARGUMENT, "no place for the handle (null)");
    *device = nullptr;
    if (devlist_path == nullptr || name == nullptr)
      return Failure(OMBREL_ERR_ARGUMENT, "no device list or name given (null)");
    TargetPick pick = PickListedTargets(devlist_path, name, PickRules{});
    if (int status = PickStatus(pick); status < 0) return status;
    return OpenTarget(pick.devices.front(), device);
  });
}

int OMBREL_CALL ombrel_query(ombrel_device* device, const char* command, std::int32_t timeout_ms,
                 char* payload, size_t payload_size, ombrel_reply* reply) {
  return Guarded([&] {
    if (reply != nullptr) *reply = ombrel_reply{};
    CopyOut("", payload, payload_size);
    if (device == nullptr) return Failure(OMBREL_ERR_ARGUMENT, "no device (null)");
    if (payload == nullptr && payload_size != 0)
      return Failure(OMBREL_ERR_ARGUMENT, "no payload buffer (null) of a size above 0");
    if (int status = CheckCommand(command); status < 0) return status;
    if (int status = CheckTimeout(timeout_ms); status < 0) return status;
    ExchangeOutcome outcome;
    ExchangeRequest request;
    request.device = device->index;
    request.command = command;
    request.timeoutMs = timeout_ms;
    request.done = [&outcome](const ExchangeOutcome& ended) { outcome = ended; };
    device->engine.Submit(std::move(request));
    device->engine.Run();
    if (reply != nullptr) *reply = ReplyOf(outcome);
    CopyOut(outcome.payload, payload, payload_size);
    return OutcomeStatus(outcome);
  });
}

void OMBREL_CALL ombrel_close(ombrel_device* device) { delete device; }

}  // extern "C"
