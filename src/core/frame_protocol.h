// The command frame and reply formats shared by console and device:
// "$" letter command "#" checksum CR NUL out, letter payload "#" checksum back.
#pragma once

#include <cstddef>
#include <string_view>

/// Longest command that fits a frame: 80 bytes less "$", letter, "#", two
/// digits, carriage return and NUL.
constexpr std::size_t kMaxCommandLength = 73;
/// Frame buffer size: the longest frame, NUL included.
constexpr std::size_t kFrameBufferSize = kMaxCommandLength + 7;
/// Largest payload of a UDP datagram over IPv4.
constexpr std::size_t kMaxDatagramSize = 65507;

/// Complement of the 8-bit sum of `letter` and every byte of `text`.
unsigned FrameChecksum(char letter, std::string_view text);

/// Value of an upper-case hexadecimal digit; any other character gives 0.
unsigned HexDigitValue(char character);

/// Checksum that a reply text carries: the two digits after its first "#",
/// 0 without one; a digit past the end of the text counts as 0.
unsigned ReplyChecksum(std::string_view reply);

/// Payload of a reply text: from its second character up to the first "#"
/// after that, or to its end.
std::string_view PayloadOf(std::string_view reply);

/// Rewrites the NUL-terminated `text` in place as its payload.
void ExtractPayload(char* text);

/// The letter after `letter` in the cycle "a" to "z" and back to "a".
char NextSequenceLetter(char letter);

/// Writes the frame for `letter` and `command`, its terminating NUL included,
/// into `frame`. Returns the datagram's size (command length + 7), or -1 when
/// the command is longer than kMaxCommandLength.
int BuildFrame(char letter, std::string_view command, char (&frame)[kFrameBufferSize]);

/// What the checks of a reply text found against the letter that was sent.
struct ReplyCheck {
  bool letterMatches = false;     ///< its first character is the letter sent
  bool checksumMatches = false;   ///< it carries the checksum of its payload
  unsigned char replyLetter = 0;  ///< its first character (0 for an empty text)
  unsigned carried = 0;           ///< the checksum it carries
  unsigned expected = 0;          ///< the checksum of its payload with the letter sent
  std::string_view payload;       ///< PayloadOf the text
};

/// Checks a reply `text` (up to its first NUL) against `letter`, the letter
/// of the frame it answers; the expected checksum uses that letter, never
/// the one the reply carries.
ReplyCheck CheckReplyText(char letter, std::string_view text);
