// Reading one typed or piped line under the programs' limits: its length,
// its line end, and what makes a line unusable.
#pragma once

#include <cstddef>
#include <cstdio>

/// Longest line an operator may type, its line end not counted.
constexpr std::size_t kMaxLineLength = 999;

/// Room for a line, a carriage return before its line feed, and the NUL.
using LineBuffer = char[kMaxLineLength + 2];

enum class LineStatus {
  kLine,     ///< a line, without its line feed and a carriage return before it
  kTooLong,  ///< a line of more than kMaxLineLength characters, consumed whole
  kHasNul,   ///< a line holding a NUL byte, consumed whole
  kEnd,      ///< end of input, or a read error (see ferror)
};

/// Reads one line from `input` into `line`, NUL-terminated, its length in
/// `length`. A last line without a line feed is a line.
LineStatus ReadInputLine(std::FILE* input, LineBuffer& line, std::size_t* length);
