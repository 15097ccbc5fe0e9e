// Dotted-decimal IPv4 addresses, read, written and counted with standard
// C++ alone, so that every system builds the same rules: four decimal
// numbers from 0 to 255, with no leading zeros, no signs and nothing around
// them.
#include <cstdint>
#include <cstring>

#include "udp_channel.h"

bool UDPParseAddress(std::string_view text, std::uint32_t* address) {
  unsigned char bytes[4];
  std::size_t at = 0;
  for (std::size_t part = 0; part < sizeof bytes; ++part) {
    if (part > 0 && (at == text.size() || text[at++] != '.')) return false;
    std::size_t start = at;
    unsigned value = 0;
    while (at < text.size() && at - start < 3 && text[at] >= '0' && text[at] <= '9')
      value = value * 10 + static_cast<unsigned>(text[at++] - '0');
    std::size_t digits = at - start;
    if (digits == 0 || (digits > 1 && text[start] == '0') || value > 255) return false;
    bytes[part] = static_cast<unsigned char>(value);
  }
  if (at != text.size()) return false;
  std::memcpy(address, bytes, sizeof bytes);
  return true;
}

void UDPAddressText(std::uint32_t address, UDPAddressBuffer& text) {
  // By hand: a device list's addresses are written back once a device,
  // and snprintf took a fifth of the time to read a fleet's list.
  unsigned char bytes[4];
  std::memcpy(bytes, &address, sizeof bytes);
  char* at = text;
  for (std::size_t part = 0; part < sizeof bytes; ++part) {
    if (part > 0) *at++ = '.';
    unsigned value = bytes[part];
    if (value >= 100) *at++ = static_cast<char>('0' + value / 100);
    if (value >= 10) *at++ = static_cast<char>('0' + value / 10 % 10);
    *at++ = static_cast<char>('0' + value % 10);
  }
  *at = '\0';
}

bool UDPAddressAfter(std::uint32_t address, std::uint32_t count, std::uint32_t* next) {
  unsigned char bytes[4];
  std::memcpy(bytes, &address, sizeof bytes);
  std::uint32_t number = 0;
  for (unsigned char byte : bytes) number = number << 8 | byte;
  if (number > UINT32_MAX - count) return false;
  number += count;
  for (std::size_t part = sizeof bytes; part-- > 0; number >>= 8)
    bytes[part] = static_cast<unsigned char>(number);
  std::memcpy(next, bytes, sizeof bytes);
  return true;
}
