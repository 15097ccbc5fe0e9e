// Fuzzes the reply path: any datagram, as received, through the checks and
// the payload cutting. The expected outcome is worked out here, from the
// reply format, without the console's own helpers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "device_link.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

unsigned Hex(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Warnings go to stdout; the fuzzer has no use for them.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > kMaxDatagramSize + 1) return 0;
  // First byte: the letter that was sent; the rest: the datagram.
  SequenceLetter = static_cast<char>('a' + data[0] % 26);
  std::size_t datagramSize = size - 1;
  std::memcpy(ReplyBuffer, data + 1, datagramSize);
  ReplyBuffer[datagramSize] = '\0';

  // The reply is text up to its first NUL, or all the bytes received.
  std::string text(ReplyBuffer);
  std::string payload;
  if (text.size() > 1) {
    std::size_t end = text.find('#', 1);
    payload = text.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  }
  unsigned sum = static_cast<unsigned char>(SequenceLetter);
  for (char c : payload) sum += static_cast<unsigned char>(c);
  unsigned expected = 255 - sum % 256;
  unsigned carried = 0;
  std::size_t hash = text.find('#');
  if (hash != std::string::npos) {
    char high = hash + 1 < text.size() ? text[hash + 1] : '\0';
    char low = hash + 2 < text.size() ? text[hash + 2] : '\0';
    carried = (16 * Hex(high) + Hex(low)) % 256;
  }

  ReplyVerdict verdict = CheckReply();
  Check(std::string(ReplyBuffer) == payload,
        "payload is the text from its second character "
        "to the first '#' after it");
  Check(verdict.letterMatches == (!text.empty() && text[0] == SequenceLetter), "letter check");
  Check(verdict.checksumMatches == (carried == expected), "checksum check");
  return 0;
}
