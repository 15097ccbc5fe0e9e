// A device handle of the C interface: a device of the shared engine, the
// exchanges it submitted without waiting, and its own error text.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "api_support.h"
#include "outcome_inbox.h"
#include "shared_engine.h"

struct ombrel_device {
  std::shared_ptr<SharedEngine> engine;
  std::size_t index = 0;  // the engine's number for the device
  std::shared_ptr<OutcomeInbox> inbox = std::make_shared<OutcomeInbox>();
  mutable std::mutex errorMutex;
  mutable std::string error;  // of the handle's last call, set by calls on a const handle too

  ombrel_device() = default;
  ombrel_device(const ombrel_device&) = delete;
  ombrel_device& operator=(const ombrel_device&) = delete;
  ~ombrel_device() {
    if (!engine) return;
    for (std::uint64_t ticket : inbox->CancelAll()) engine->Cancel(ticket);
    engine->Detach(index);
  }
};

/// A request of `command` to the handle's device that ends within
/// `timeoutMs` from now, its wait for the device's turn included.
ExchangeRequest DeviceRequest(const ombrel_device& device, const char* command, int timeoutMs);

/// Runs `body` as Guarded does; the handle's error text (a null handle
/// has none) becomes the calling thread's last error after it.
template <typename Body>
int HandleGuarded(const ombrel_device* device, Body body) noexcept {
  int status = Guarded(body);
  if (device == nullptr) return status;
  try {
    std::lock_guard<std::mutex> lock(device->errorMutex);
    device->error = LastErrorText();
  } catch (...) {
    return OMBREL_ERR_MEMORY;
  }
  return status;
}
