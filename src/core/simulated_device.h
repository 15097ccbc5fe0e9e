// How the simulated device answers: built-in commands and injected faults.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "device_side.h"

/// Largest payload that fits one reply datagram with its letter and tail.
constexpr std::size_t kMaxSimulatedPayload = 65501;

/// The simulated device's version text, the answer to "RXR".
constexpr char kSimulatorVersion[] = "OMBREL-SIM " OMBREL_VERSION;

/// Commands and the payloads that answer them, in place of the built-in ones.
using ReplyTable = std::map<std::string, std::string, std::less<>>;

/// Reads a reply table: one "COMMAND<TAB>PAYLOAD" a line, the payload all
/// after the first tab; lines that begin with "#" and empty lines are
/// skipped; a carriage return before the line feed is dropped. Returns 0,
/// or the number of the first bad line with the reason in `error`.
std::size_t ParseReplyTable(std::string_view text, ReplyTable* table, std::string* error);

/// What the simulated device answers to a command whose frame had `status`
/// (a malformed frame is not answered at all, so never asked about):
/// from `table` when it is given and holds the command, else the built-in
/// answers, and an error payload for anything unknown.
std::string_view DeviceAnswer(FrameStatus status, std::string_view command,
                              const ReplyTable* table = nullptr);

/// The faults and behaviour of one simulated device.
struct SimulatorOptions {
  const ReplyTable* replies = nullptr;  ///< answers in place of the built-in ones
  ReplyFaults faults;
  unsigned delayMs = 0;         ///< wait before each reply
  unsigned long dropEvery = 0;  ///< ignore every Nth frame (0: none)
  long payloadSize = -1;        ///< answer payloads of this size (-1: the real answer)
  bool twice = false;           ///< send every reply twice
};

/// The datagrams sent back for `datagram`, the `frameNumber`-th received
/// (from 1): none for a dropped frame or one that is not a frame at all.
std::vector<std::string> SimulatorReplies(const SimulatorOptions& options,
                                          std::string_view datagram, unsigned long frameNumber);
