// How the simulated device answers: built-in commands and injected faults.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "device_side.h"

/// Largest payload that fits one reply datagram with its letter and tail.
constexpr std::size_t kMaxSimulatedPayload = 65501;

/// The faults and behaviour of one simulated device.
struct SimulatorOptions {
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

/// `bytes` as printable ASCII, with \r, \n, \0 and \xNN escapes, cut after
/// `limit` characters of output with a note of the full size.
std::string Printable(std::string_view bytes, std::size_t limit = 120);
