// The few things the programs ask of the terminal and the standard streams,
// answered by the operating system's layer below.
#pragma once

#include <csignal>
#include <string>

/// The three standard streams.
enum class StdStream { kInput, kOutput, kError };

/// True when `stream` is a terminal (a console window on Windows).
bool IsTerminal(StdStream stream);

/// The width in columns of the terminal on `stream`, or 0 when it is none or cannot tell.
int TerminalColumns(StdStream stream);

/// Draws `text` (UTF-8, narrower than the terminal) on `stream`, a
/// terminal, as its one transient line: from the start of the cursor's row,
/// whatever the row held before erased, the cursor left after the text.
/// Where the terminal obeys no escape sequences (some Windows consoles) the
/// row is cleared through the console itself; no escape ever shows.
void DrawStatusLine(StdStream stream, const std::string& text);

/// Erases the row DrawStatusLine drew on, leaving the cursor at its start.
void EraseStatusLine(StdStream stream);

/// Puts the standard streams in binary mode, so that bytes pass unchanged
/// (no line-end translation, no end-of-file byte); nothing to do where that is the only mode.
void SetBinaryStdio();

/// Makes the requests to stop the program (SIGINT and SIGTERM; Ctrl-C,
/// Ctrl-Break and closing the console window on Windows) store a non-zero
/// code in `*flag`, the signal's number where there is one, instead of
/// ending it at once, and makes them end the UDP layer's waits
/// (kUDPInterrupted), even one that comes just before a wait begins.
void CatchStopRequests(volatile std::sig_atomic_t* flag);
