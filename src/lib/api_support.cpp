#include "api_support.h"

#include <cstdint>
#include <cstring>

#include "datagram_take.h"
#include "frame_protocol.h"
#include "reply_judge.h"

// The header's sizes are the frame protocol's.
static_assert(OMBREL_MAX_COMMAND == kMaxCommandLength, "the longest command");
static_assert(OMBREL_PAYLOAD_SIZE >= kDatagramBufferSize, "a buffer for any payload");

namespace {

// thread_local: each thread reads the error of its own last call.
thread_local std::string lastError;

}  // namespace

std::string CutText(const std::string& text, std::size_t most) {
  if (text.size() <= most) return text;
  std::size_t keep = most - 3;
  // Not inside a UTF-8 sequence: back to the start of the character.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  return text.substr(0, keep) + "...";
}

int Failure(int status, const std::string& text) {
  try {
    lastError = CutText(text, OMBREL_ERROR_SIZE - 1);
  } catch (...) {
    lastError.clear();
  }
  return status;
}

void ClearLastError() { lastError.clear(); }

const char* LastErrorText() { return lastError.c_str(); }

int StatusOfEnd(ExchangeEnd end) {
  switch (end) {
    case ExchangeEnd::kAnswered:
      return OMBREL_OK;
    case ExchangeEnd::kNoReply:
      return OMBREL_ERR_TIMEOUT;
    case ExchangeEnd::kNotSent:
      return OMBREL_ERR_SEND;
    case ExchangeEnd::kNoPorts:
      return OMBREL_ERR_PORT;
    case ExchangeEnd::kStopped:
      return OMBREL_ERR_STOPPED;
  }
  return OMBREL_ERR_INTERNAL;
}

int CheckCommand(const char* command) {
  if (command == nullptr) return Failure(OMBREL_ERR_ARGUMENT, "no command given (null)");
  std::size_t length = std::strlen(command);
  if (length > kMaxCommandLength)
    return Failure(OMBREL_ERR_ARGUMENT, "the command is " + std::to_string(length) +
                                            " bytes long, longer than " +
                                            std::to_string(kMaxCommandLength));
  return OMBREL_OK;
}

int CheckTimeout(int timeoutMs) {
  if (timeoutMs >= 1 && timeoutMs <= kLongestWaitMs) return OMBREL_OK;
  return Failure(OMBREL_ERR_ARGUMENT, "timeout " + std::to_string(timeoutMs) +
                                          " ms is out of range 1-" + std::to_string(kLongestWaitMs));
}

int CheckBuffer(const char* buffer, std::size_t size, const char* what) {
  if (buffer != nullptr || size == 0) return OMBREL_OK;
  return Failure(OMBREL_ERR_ARGUMENT, std::string("no ") + what + " buffer (null) of a size above 0");
}

int CheckPort(const char* what, int port) {
  if (port >= 1 && port <= 65535) return OMBREL_OK;
  return Failure(OMBREL_ERR_ARGUMENT,
                 std::string(what) + " " + std::to_string(port) + " is out of range 1-65535");
}

int PickStatus(const TargetPick& pick) {
  if (pick.fault == PickFault::kNone) return OMBREL_OK;
  return Failure(pick.fault == PickFault::kNoDevice ? OMBREL_ERR_NOT_FOUND : OMBREL_ERR_DEVLIST,
                 pick.error);
}

void CopyOut(const std::string& text, char* buffer, std::size_t size) {
  if (buffer == nullptr || size == 0) return;
  std::size_t count = text.size() < size ? text.size() : size - 1;
  std::memcpy(buffer, text.data(), count);
  buffer[count] = '\0';
}

ombrel_reply ReplyOf(const ExchangeOutcome& outcome) {
  ombrel_reply reply{};
  reply.elapsed_ms = static_cast<std::int32_t>(outcome.elapsedMs);
  constexpr long long kMostUs = INT32_MAX;
  reply.elapsed_us = static_cast<std::int32_t>(outcome.elapsedUs < kMostUs ? outcome.elapsedUs : kMostUs);
  if (!outcome.answered) return reply;
  reply.length = outcome.payload.size();
  reply.letter_ok = outcome.letterOk ? 1 : 0;
  reply.checksum_ok = outcome.checksumOk ? 1 : 0;
  return reply;
}

int StatusOfOutcome(const ExchangeOutcome& outcome) {
  if (outcome.answered && !outcome.letterOk) return OMBREL_LETTER_MISMATCH;
  return StatusOfEnd(outcome.end);
}

int OutcomeStatus(const ExchangeOutcome& outcome) {
  int status = StatusOfOutcome(outcome);
  return status >= OMBREL_OK ? status : Failure(status, outcome.error);
}
