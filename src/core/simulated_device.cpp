#include "simulated_device.h"

#include "frame_protocol.h"

std::string_view DeviceAnswer(FrameStatus status, std::string_view command,
                              const ReplyTable* table) {
  if (status == FrameStatus::kBadChecksum) return "ERR bad checksum";
  if (table != nullptr) {
    auto found = table->find(command);
    if (found != table->end()) return found->second;
  } else if (command == "RXR") {
    return kSimulatorVersion;
  } else if (command == "SYR") {
    return "REBOOTING";
  }
  if (command.empty()) return "ERR empty command";
  return "ERR unknown command";
}

std::size_t ParseReplyTable(std::string_view text, ReplyTable* table, std::string* error) {
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    std::size_t tab = line.find('\t');
    std::string_view command = line.substr(0, tab);
    if (tab == std::string_view::npos) {
      *error = "no tab between COMMAND and PAYLOAD";
    } else if (line.find('\0') != std::string_view::npos) {
      *error = "a NUL byte";
    } else if (command.size() > kMaxCommandLength) {
      *error = "a command longer than " + std::to_string(kMaxCommandLength) + " characters";
    } else if (line.size() - tab - 1 > kMaxSimulatedPayload) {
      *error = "a payload longer than " + std::to_string(kMaxSimulatedPayload) + " bytes";
    } else if (!table->emplace(command, line.substr(tab + 1)).second) {
      *error = "'" + std::string(command) + "' is in the table already";
    } else {
      continue;
    }
    return number;
  }
  return 0;
}

namespace {

// A counting pattern of `size` bytes, so that a cut or shifted payload
// shows; made once for each size, not again for every frame.
const std::string& CountingPayload(std::size_t size) {
  static thread_local std::string pattern;
  if (pattern.size() != size) {
    pattern.resize(size);
    for (std::size_t i = 0; i < size; ++i) pattern[i] = static_cast<char>('0' + i % 10);
  }
  return pattern;
}

}  // namespace

std::vector<std::string> SimulatorReplies(const SimulatorOptions& options,
                                          std::string_view datagram, unsigned long frameNumber) {
  if (options.dropEvery != 0 && frameNumber % options.dropEvery == 0) return {};
  FrameView frame;
  FrameStatus status = ParseFrame(datagram, &frame);
  if (status == FrameStatus::kMalformed) return {};
  std::string_view payload = options.payloadSize >= 0
                                 ? CountingPayload(static_cast<std::size_t>(options.payloadSize))
                                 : DeviceAnswer(status, frame.command, options.replies);
  std::string reply = BuildReply(frame.letter, payload, options.faults);
  if (options.twice) return {reply, reply};
  return {reply};
}
