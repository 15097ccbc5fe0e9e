// The device's side of the frame protocol: parsing a command frame and
// building the reply, with the faults a simulated device can inject.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

/// A command frame as received: "$", letter, command, "#", two digits, CR, NUL.
struct FrameView {
  char letter = 0;
  std::string_view command;  ///< may itself hold "#": frames are not escaped
  unsigned carriedChecksum = 0;
};

enum class FrameStatus {
  kGood,
  kBadChecksum,  ///< well formed, but the checksum does not match
  kMalformed,    ///< not a command frame at all
};

/// Parses one datagram as a command frame; `frame` is filled unless malformed.
FrameStatus ParseFrame(std::string_view datagram, FrameView* frame);

/// Ways in which a reply can be made wrong on purpose.
struct ReplyFaults {
  bool wrongLetter = false;      ///< the letter after the frame's
  bool badChecksum = false;      ///< the complement of the right checksum
  bool lowerCaseDigits = false;  ///< checksum digits in lower case
  bool noNul = false;            ///< no NUL byte at the end
};

/// The reply datagram: letter, payload, "#", checksum, CR and NUL.
std::string BuildReply(char letter, std::string_view payload, const ReplyFaults& faults = {});
