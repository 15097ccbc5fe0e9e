// The event-loop face of a device: ombrel_submit, ombrel_descriptor,
// ombrel_take and ombrel_cancel, and the handle's own error text.
#include "api_support.h"

extern "C" {

int OMBREL_CALL ombrel_error_text(const ombrel_device* device, char* text, size_t text_size) {
  (void)device;
  CopyOut("", text, text_size);
  return Failure(OMBREL_ERR_INTERNAL, "not supported yet");
}

int OMBREL_CALL ombrel_submit(ombrel_device* device, const char* command, std::int32_t timeout_ms,
                              ombrel_ticket* ticket) {
  (void)device, (void)command, (void)timeout_ms;
  if (ticket != nullptr) *ticket = 0;
  return Failure(OMBREL_ERR_INTERNAL, "not supported yet");
}

int OMBREL_CALL ombrel_descriptor(const ombrel_device* device, intptr_t* descriptor) {
  (void)device;
  if (descriptor != nullptr) *descriptor = -1;
  return Failure(OMBREL_ERR_INTERNAL, "not supported yet");
}

int OMBREL_CALL ombrel_take(ombrel_device* device, ombrel_result* result, char* payload,
                            size_t payload_size) {
  (void)device, (void)result, (void)payload, (void)payload_size;
  return Failure(OMBREL_ERR_INTERNAL, "not supported yet");
}

int OMBREL_CALL ombrel_cancel(ombrel_device* device, ombrel_ticket ticket) {
  (void)device, (void)ticket;
  return Failure(OMBREL_ERR_INTERNAL, "not supported yet");
}

}  // extern "C"
