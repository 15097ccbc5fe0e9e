#include "device_side.h"

#include "frame_protocol.h"

FrameStatus ParseFrame(std::string_view datagram, FrameView* frame) {
  // The tail "#HH\r\0" is fixed, so the command is everything before it,
  // whatever "#" it holds.
  constexpr std::size_t kOverhead = 7;
  std::size_t size = datagram.size();
  if (size < kOverhead || datagram[0] != '$' || datagram[size - 1] != '\0' ||
      datagram[size - 2] != '\r' || datagram[size - 5] != '#')
    return FrameStatus::kMalformed;
  frame->letter = datagram[1];
  frame->command = datagram.substr(2, size - kOverhead);
  if (frame->command.find('\0') != std::string_view::npos) return FrameStatus::kMalformed;
  frame->carriedChecksum =
      16 * HexDigitValue(datagram[size - 4]) + HexDigitValue(datagram[size - 3]);
  return frame->carriedChecksum == FrameChecksum(frame->letter, frame->command)
             ? FrameStatus::kGood
             : FrameStatus::kBadChecksum;
}

std::string BuildReply(char letter, std::string_view payload, const ReplyFaults& faults) {
  unsigned checksum = FrameChecksum(letter, payload);
  if (faults.badChecksum) checksum ^= 0xFFu;
  const char* digits = faults.lowerCaseDigits ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string reply;
  reply.reserve(payload.size() + 6);
  reply += faults.wrongLetter ? NextSequenceLetter(letter) : letter;
  reply += payload;
  reply += '#';
  reply += digits[checksum >> 4];
  reply += digits[checksum & 0xFu];
  reply += '\r';
  if (!faults.noNul) reply += '\0';
  return reply;
}
