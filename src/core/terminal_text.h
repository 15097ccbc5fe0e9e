// Writing device and network bytes where a terminal may show them: a byte
// a terminal could obey (a control, an escape, a broken UTF-8 sequence) is
// written in a visible form instead; for a pipe or a file the bytes pass as
// they are.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

/// True while device bytes written by WriteDeviceText are to be escaped;
/// the programs set it once at start when their output is a terminal.
extern bool EscapeDeviceText;

/// How VisibleText writes what it escapes.
enum class VisibleForm {
  /// For a terminal: C0 controls (tab included), DEL, C1 controls as raw
  /// bytes or as UTF-8 code points, and bytes that are not valid UTF-8 are
  /// escaped ("\r", "\n", "\t", "\x1b", "\u009b"); printable ASCII and
  /// valid UTF-8 text pass unchanged.
  kTerminal,
  /// ASCII alone, for a log of the very bytes: only printable ASCII passes;
  /// a backslash is "\\", and every other byte "\r", "\n", "\0" or "\x1B"
  /// (upper-case digits), so that the bytes can be told back from the text.
  kAscii,
};

/// `bytes` in a visible `form`. With a `limit`, the text stops once it is
/// `limit` characters long or longer, and a note of the whole size,
/// "... (N bytes)", takes the place of the rest.
std::string VisibleText(std::string_view bytes, VisibleForm form = VisibleForm::kTerminal,
                        std::size_t limit = std::string::npos);

/// How many bytes the first `count` characters of `bytes` take: a valid
/// UTF-8 sequence is one character, any other byte one of its own, so a
/// cut there never splits a character.
std::size_t CharactersLength(std::string_view bytes, std::size_t count);

/// `bytes` with each byte that is not part of valid UTF-8 written as "\xff";
/// valid UTF-8, controls included, passes unchanged.
std::string EscapeInvalidUtf8(std::string_view bytes);

/// Writes `bytes` to `out`: escaped with VisibleText when EscapeDeviceText is set, else as they
/// are.
void WriteDeviceText(std::FILE* out, std::string_view bytes);

/// The start of `text` that takes at most `columns` columns on a terminal,
/// cut between characters; a character beyond ASCII is counted as two
/// columns, as a wide one may take, so that the result never wraps.
std::string FitToColumns(std::string_view text, int columns);
