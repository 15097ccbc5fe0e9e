// One device: ombrel_open, ombrel_open_listed, ombrel_query, ombrel_close
// and ombrel_error_text. Every handle is a device of the process's shared
// engine; a query runs that engine on the caller's thread unless another
// thread runs it already.
#include <atomic>
#include <memory>
#include <string>

#include "api_support.h"
#include "device_handle.h"
#include "exchange_engine.h"
#include "terminal_text.h"

namespace {

// The longest part of an argument quoted in an error line.
constexpr std::size_t kQuotedBytes = 200;

// Makes the handle of `target` on the shared engine, its ports opened.
int OpenTarget(const TargetDevice& target, ombrel_device** device) {
  auto opened = std::make_unique<ombrel_device>();
  std::string why;
  std::shared_ptr<SharedEngine> engine = SharedEngine::Hold(&why);
  if (!engine) return Failure(OMBREL_ERR_PORT, why);
  if (engine->Attach(target, &opened->index, &why) < 0) return Failure(OMBREL_ERR_PORT, why);
  opened->engine = std::move(engine);
  *device = opened.release();
  return OMBREL_OK;
}

// The checks of a query's arguments; OMBREL_OK when it may go.
int CheckQuery(const ombrel_device* device, const char* command, int timeoutMs,
               const char* payload, std::size_t payloadSize) {
  if (device == nullptr) return Failure(OMBREL_ERR_ARGUMENT, "no device (null)");
  if (int status = CheckBuffer(payload, payloadSize, "payload"); status < 0) return status;
  if (int status = CheckCommand(command); status < 0) return status;
  return CheckTimeout(timeoutMs);
}

}  // namespace

ExchangeRequest DeviceRequest(const ombrel_device& device, const char* command, int timeoutMs) {
  ExchangeRequest request;
  request.device = device.index;
  request.command = command;
  request.timeoutMs = timeoutMs;
  // A millisecond over, for the clock's whole milliseconds: the frame of a
  // device that is free at once still has its whole timeout.
  request.deadlineMs = SystemClock().NowMs() + timeoutMs + 1;
  return request;
}

extern "C" {

int OMBREL_CALL ombrel_open(const char* ip, std::int32_t rport, std::int32_t wport,
                            ombrel_device** device) {
  return Guarded([&] {
    if (device == nullptr) return Failure(OMBREL_ERR_ARGUMENT, "no place for the handle (null)");
    *device = nullptr;
    if (ip == nullptr) return Failure(OMBREL_ERR_ARGUMENT, "no IP address given (null)");
    if (int status = CheckPort("RPORT", rport); status < 0) return status;
    if (int status = CheckPort("WPORT", wport); status < 0) return status;
    TargetDevice target = MakeTargetDevice(ip, ip, rport, wport);
    if (!target.addressKnown)
      return Failure(OMBREL_ERR_ARGUMENT, "'" + CutText(ip, kQuotedBytes) +
                                              "' is not a dotted-decimal IPv4 address");
    return OpenTarget(target, device);
  });
}

int OMBREL_CALL ombrel_open_listed(const char* devlist_path, const char* name,
                                   ombrel_device** device) {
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
  return HandleGuarded(device, [&] {
    if (reply != nullptr) *reply = ombrel_reply{};
    CopyOut("", payload, payload_size);
    if (int status = CheckQuery(device, command, timeout_ms, payload, payload_size); status < 0)
      return status;
    ExchangeOutcome outcome;
    std::atomic<bool> ended{false};
    SharedEngine* engine = device->engine.get();
    ExchangeRequest request = DeviceRequest(*device, command, timeout_ms);
    request.done = [&outcome, &ended, engine](const ExchangeOutcome& finished) {
      outcome = finished;
      ended = true;
      engine->Ended();
    };
    engine->SubmitAndWait(std::move(request), ended);
    if (reply != nullptr) *reply = ReplyOf(outcome);
    CopyOut(outcome.payload, payload, payload_size);
    return OutcomeStatus(outcome);
  });
}

void OMBREL_CALL ombrel_close(ombrel_device* device) { delete device; }

int OMBREL_CALL ombrel_error_text(const ombrel_device* device, char* text, size_t text_size) {
  return Guarded([&] {
    if (int status = CheckBuffer(text, text_size, "text"); status < 0) return status;
    CopyOut("", text, text_size);
    if (device == nullptr) return Failure(OMBREL_ERR_ARGUMENT, "no device (null)");
    std::lock_guard<std::mutex> lock(device->errorMutex);
    CopyOut(device->error, text, text_size);
    return OMBREL_OK;
  });
}

}  // extern "C"
