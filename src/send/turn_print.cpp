#include "turn_print.h"

#include <cstring>

namespace {

// A text's length before it. A text is one device's line or JSON object:
// its name, address, command and payload, each bounded far below 4 GiB.
using Length = std::uint32_t;

}  // namespace

void TurnPrint::WriteNow(const std::string& text, SendStreams* out) {
  if (!text.empty()) out->Out(text);
  ++next_;
}

void TurnPrint::Keep(std::size_t device, std::string_view text) {
  if (places_.empty()) places_.assign(devices_, 0);  // the first to wait: room for every device
  places_[device] = kept_.size() + 1;
  Length length = static_cast<Length>(text.size());
  kept_.append(reinterpret_cast<const char*>(&length), sizeof length);
  kept_.append(text);
  ++waiting_;
}

bool TurnPrint::WriteKept(SendStreams* out) {
  for (; next_ < devices_ && waiting_ > 0 && places_[next_] != 0; ++next_, --waiting_) {
    std::size_t at = places_[next_] - 1;
    Length length = 0;
    std::memcpy(&length, kept_.data() + at, sizeof length);
    if (length > 0) out->Out(kept_.substr(at + sizeof length, length));
  }
  // Nothing waits: the texts written go, and the next one kept begins anew.
  // The places of the devices written are never read again.
  if (waiting_ == 0) kept_.clear();
  return next_ == devices_;
}
