// The event-loop face of a device: ombrel_submit hands an exchange to the
// shared engine and returns; its outcome waits in the handle's inbox,
// whose ready signal the caller's loop watches, until ombrel_take takes it
// or ombrel_cancel drops it.
#include <memory>
#include <string>
#include <utility>

#include "api_support.h"
#include "device_handle.h"

namespace {

// The handle's ready signal, made on first use.
int OpenInbox(ombrel_device* device) {
  std::string why;
  if (device->inbox->Open(&why) < 0) return Failure(OMBREL_ERR_INTERNAL, why);
  return OMBREL_OK;
}

}  // namespace

extern "C" {

int OMBREL_CALL ombrel_submit(ombrel_device* device, const char* command, std::int32_t timeout_ms,
                              ombrel_ticket* ticket) {
  return HandleGuarded(device, [&] {
    if (ticket == nullptr) return Failure(OMBREL_ERR_ARGUMENT, "no place for the ticket (null)");
    *ticket = 0;
    if (device == nullptr) return Failure(OMBREL_ERR_ARGUMENT, "no device (null)");
    if (int status = CheckCommand(command); status < 0) return status;
    if (int status = CheckTimeout(timeout_ms); status < 0) return status;
    if (int status = OpenInbox(device); status < 0) return status;
    std::shared_ptr<OutcomeInbox> inbox = device->inbox;
    std::uint64_t issued = inbox->NewTicket();
    ExchangeRequest request = DeviceRequest(*device, command, timeout_ms);
    request.tag = issued;
    request.done = [inbox, issued](const ExchangeOutcome& outcome) {
      inbox->Finish(issued, outcome);
    };
    device->engine->SubmitDetached(std::move(request));
    *ticket = issued;
    return OMBREL_OK;
  });
}

int OMBREL_CALL ombrel_descriptor(const ombrel_device* device, intptr_t* descriptor) {
  return HandleGuarded(device, [&] {
    if (descriptor == nullptr)
      return Failure(OMBREL_ERR_ARGUMENT, "no place for the descriptor (null)");
    *descriptor = -1;
    if (device == nullptr) return Failure(OMBREL_ERR_ARGUMENT, "no device (null)");
    // The inbox is made once and shared: its signal is the handle's whole life.
    if (int status = OpenInbox(const_cast<ombrel_device*>(device)); status < 0) return status;
    *descriptor = device->inbox->Descriptor();
    return OMBREL_OK;
  });
}

int OMBREL_CALL ombrel_take(ombrel_device* device, ombrel_result* result, char* payload,
                            size_t payload_size) {
  return HandleGuarded(device, [&] {
    if (result != nullptr) *result = ombrel_result{};
    CopyOut("", payload, payload_size);
    if (device == nullptr || result == nullptr)
      return Failure(OMBREL_ERR_ARGUMENT, "no device or no place for the result (null)");
    if (int status = CheckBuffer(payload, payload_size, "payload"); status < 0) return status;
    FinishedExchange finished;
    if (!device->inbox->Take(&finished))
      return Failure(OMBREL_ERR_PENDING, "no exchange of the device has ended yet");
    result->ticket = finished.ticket;
    result->reply = ReplyOf(finished.outcome);
    result->status = OutcomeStatus(finished.outcome);  // a failure's reason kept as the last error
    CopyOut(finished.outcome.payload, payload, payload_size);
    return OMBREL_OK;
  });
}

int OMBREL_CALL ombrel_cancel(ombrel_device* device, ombrel_ticket ticket) {
  return HandleGuarded(device, [&] {
    if (device == nullptr) return Failure(OMBREL_ERR_ARGUMENT, "no device (null)");
    if (!device->inbox->Cancel(ticket))
      return Failure(OMBREL_ERR_ARGUMENT, "ticket " + std::to_string(ticket) +
                                              " is no exchange of the device still to be taken");
    device->engine->Cancel(ticket);
    return OMBREL_OK;
  });
}

}  // extern "C"
