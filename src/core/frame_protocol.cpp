#include "frame_protocol.h"

#include <cstring>

unsigned FrameChecksum(char letter, std::string_view text) {
  unsigned sum = static_cast<unsigned char>(letter);
  for (char c : text) sum += static_cast<unsigned char>(c);
  return 0xFFu - (sum & 0xFFu);
}

unsigned HexDigitValue(char character) {
  if (character >= '0' && character <= '9') return static_cast<unsigned>(character - '0');
  if (character >= 'A' && character <= 'F') return static_cast<unsigned>(character - 'A' + 10);
  return 0;
}

unsigned ReplyChecksum(std::string_view reply) {
  // The search starts at the very first character, unlike PayloadOf.
  std::size_t hash = reply.find('#');
  if (hash == std::string_view::npos) return 0;
  char high = hash + 1 < reply.size() ? reply[hash + 1] : '\0';
  char low = hash + 2 < reply.size() ? reply[hash + 2] : '\0';
  return (16 * HexDigitValue(high) + HexDigitValue(low)) & 0xFFu;
}

std::string_view PayloadOf(std::string_view reply) {
  // An empty view into the reply, never a null one: callers copy from it.
  if (reply.size() <= 1) return reply.substr(reply.size());
  std::string_view rest = reply.substr(1);
  return rest.substr(0, rest.find('#'));
}

void ExtractPayload(char* text) {
  std::string_view payload = PayloadOf(text);
  // Overlapping ranges: the payload moves one place to the left.
  if (!payload.empty()) std::memmove(text, payload.data(), payload.size());
  text[payload.size()] = '\0';
}

char NextSequenceLetter(char letter) { return letter >= 'a' && letter < 'z' ? letter + 1 : 'a'; }

int BuildFrame(char letter, std::string_view command, char (&frame)[kFrameBufferSize]) {
  if (command.size() > kMaxCommandLength) return -1;
  static constexpr char kHex[] = "0123456789ABCDEF";
  unsigned checksum = FrameChecksum(letter, command);
  char* out = frame;
  *out++ = '$';
  *out++ = letter;
  std::memcpy(out, command.data(), command.size());
  out += command.size();
  *out++ = '#';
  *out++ = kHex[checksum >> 4];
  *out++ = kHex[checksum & 0xF];
  *out++ = '\r';
  *out++ = '\0';
  return static_cast<int>(out - frame);
}

ReplyCheck CheckReplyText(char letter, std::string_view text) {
  ReplyCheck check;
  check.replyLetter = text.empty() ? 0 : static_cast<unsigned char>(text[0]);
  check.letterMatches = check.replyLetter == static_cast<unsigned char>(letter);
  check.payload = PayloadOf(text);
  check.expected = FrameChecksum(letter, check.payload);
  check.carried = ReplyChecksum(text);
  check.checksumMatches = check.carried == check.expected;
  return check;
}
