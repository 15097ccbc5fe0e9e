// The operator's side of the program: the device selection shell, the
// command prompt, and the reading of typed lines.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string_view>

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

/// Prints the device list at `path`, one tab-separated row per record.
void ListDevices(const char* path);

/// Looks `name` up in the device list at `path`; on a match with a whole
/// record, makes it the current device in LinkSettings and returns true.
bool ChooseDevice(const char* path, std::string_view name);

/// Runs the selection shell on the device list at `path` until a device is
/// chosen (true: LinkSettings holds it, ChannelsCurrent is clear) or the
/// operator ends the program with "exit" or the end of input (false).
bool SelectDevice(const char* path);

/// The whole program: device selection, then the command prompt. Returns
/// the exit status.
int RunConsole();
