#include "simulated_device.h"

#include <cstdio>

std::vector<std::string> SimulatorReplies(const SimulatorOptions& options,
                                          std::string_view datagram, unsigned long frameNumber) {
  if (options.dropEvery != 0 && frameNumber % options.dropEvery == 0) return {};
  FrameView frame;
  FrameStatus status = ParseFrame(datagram, &frame);
  if (status == FrameStatus::kMalformed) return {};
  std::string payload;
  if (options.payloadSize >= 0) {
    // A counting pattern, so that a cut or shifted payload shows.
    for (long i = 0; i < options.payloadSize; ++i) payload += static_cast<char>('0' + i % 10);
  } else {
    payload = DeviceAnswer(status, frame.command);
  }
  std::string reply = BuildReply(frame.letter, payload, options.faults);
  if (options.twice) return {reply, reply};
  return {reply};
}

std::string Printable(std::string_view bytes, std::size_t limit) {
  std::string text;
  for (char c : bytes) {
    if (text.size() >= limit) {
      text += "... (" + std::to_string(bytes.size()) + " bytes)";
      break;
    }
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '\r') {
      text += "\\r";
    } else if (c == '\n') {
      text += "\\n";
    } else if (c == '\0') {
      text += "\\0";
    } else if (c == '\\') {
      text += "\\\\";
    } else if (u < 0x20 || u >= 0x7F) {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02X", u);
      text += escape;
    } else {
      text += c;
    }
  }
  return text;
}
