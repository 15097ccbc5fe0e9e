// Fuzzes the visible form of device bytes: whatever a device sends, what
// reaches the terminal holds no control of any kind and is valid UTF-8, and
// text that needs no escape passes unchanged. The checks are worked out
// here, from the UTF-8 rules, without the program's own decoder.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "terminal_text.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// Decodes `text` as UTF-8 and checks each code point: no C0 control, no DEL,
// no C1 control, no malformed sequence.
void CheckShowable(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80         ? 1
                         : (lead >> 5) == 6  ? 2
                         : (lead >> 4) == 14 ? 3
                         : (lead >> 3) == 30 ? 4
                                             : 0;
    Check(length != 0 && i + length <= text.size(), "output is valid UTF-8");
    std::uint32_t value = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      Check((next & 0xC0) == 0x80, "output is valid UTF-8");
      value = (value << 6) | (next & 0x3F);
    }
    static const std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    Check(value >= kSmallest[length] && value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF),
          "no overlong form, surrogate or value beyond U+10FFFF");
    Check(value >= 0x20 && value != 0x7F && (value < 0x80 || value > 0x9F),
          "no C0 control, DEL or C1 control");
    i += length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  std::string shown = VisibleText(bytes);
  CheckShowable(shown);
  bool printable = true;
  for (unsigned char c : bytes) printable = printable && c >= 0x20 && c < 0x7F;
  if (printable) Check(shown == bytes, "printable ASCII passes unchanged");
  // Escaping twice changes nothing more: what is shown is showable.
  Check(VisibleText(shown) == shown, "the visible form is its own visible form");
  return 0;
}
