// The console window on Windows.
#include "terminal.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "udp_channel.h"
#include "wake_waits.h"

namespace {

volatile std::sig_atomic_t* StopFlag = nullptr;

HANDLE StreamHandle(StdStream stream) {
  switch (stream) {
    case StdStream::kInput:
      return GetStdHandle(STD_INPUT_HANDLE);
    case StdStream::kOutput:
      return GetStdHandle(STD_OUTPUT_HANDLE);
    case StdStream::kError:
      return GetStdHandle(STD_ERROR_HANDLE);
  }
  return INVALID_HANDLE_VALUE;
}

// Runs on a thread the system starts for the event. Ctrl-C is SIGINT and
// Ctrl-Break SIGBREAK, as the C runtime numbers them; closing the window,
// logging off or shutting down is SIGTERM.
BOOL WINAPI OnControlEvent(DWORD event) {
  int signal = SIGTERM;
  if (event == CTRL_C_EVENT) signal = SIGINT;
  if (event == CTRL_BREAK_EVENT) signal = SIGBREAK;
  *StopFlag = signal;
  WakeUDPWaits();
  // For the last three the process ends once the handler returns: give the
  // program the few seconds the system allows to finish its work.
  if (signal == SIGTERM) Sleep(5000);
  return TRUE;
}

std::FILE* StreamFile(StdStream stream) { return stream == StdStream::kOutput ? stdout : stderr; }

// Whether the console on each output stream obeys escape sequences: not yet
// known, yes, or no.
enum class Escapes { kUnknown, kObeyed, kShown };
Escapes OutputEscapes[2] = {Escapes::kUnknown, Escapes::kUnknown};

// Trap: Wine's console accepts ENABLE_VIRTUAL_TERMINAL_PROCESSING and reads
// it back set, yet prints the escapes as text; older consoles refuse it.
// So the mode is asked for, and then tried: an escape that moves the cursor
// one column moves it one column, or at most none at the row's end, where it
// is obeyed; shown as text, its four characters move it four. What the try
// wrote is blanked and the cursor put back. The mode is left as it was where
// the escapes are not obeyed.
Escapes TryEscapes(HANDLE console) {
  DWORD mode = 0;
  if (!GetConsoleMode(console, &mode)) return Escapes::kShown;
  if (!SetConsoleMode(console, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING))
    return Escapes::kShown;
  CONSOLE_SCREEN_BUFFER_INFO before{}, after{};
  DWORD written = 0;
  bool tried = GetConsoleScreenBufferInfo(console, &before) &&
               WriteConsoleW(console, L"\x1b[1C", 4, &written, nullptr) &&
               GetConsoleScreenBufferInfo(console, &after);
  bool obeyed = tried && after.dwCursorPosition.Y == before.dwCursorPosition.Y &&
                after.dwCursorPosition.X - before.dwCursorPosition.X <= 1;
  if (tried && !(FillConsoleOutputCharacterW(console, L' ', 4, before.dwCursorPosition, &written) &&
                 SetConsoleCursorPosition(console, before.dwCursorPosition)))
    std::fprintf(stderr, "cannot blank the console's escape test on row %d: error %lu\n",
                 before.dwCursorPosition.Y, GetLastError());
  if (!obeyed && !SetConsoleMode(console, mode))
    std::fprintf(stderr, "cannot set the console's output mode back to 0x%lX: error %lu\n", mode,
                 GetLastError());
  return obeyed ? Escapes::kObeyed : Escapes::kShown;
}

// Clears the cursor's row through the console and puts the cursor at its
// start; false, after saying why once, when the console will not.
bool ClearRow(HANDLE console) {
  static bool told = false;
  CONSOLE_SCREEN_BUFFER_INFO info{};
  DWORD written = 0;
  COORD start{0, 0};
  bool cleared = GetConsoleScreenBufferInfo(console, &info);
  if (cleared) {
    start.Y = info.dwCursorPosition.Y;
    cleared = FillConsoleOutputCharacterW(console, L' ', static_cast<DWORD>(info.dwSize.X), start,
                                          &written) &&
              SetConsoleCursorPosition(console, start);
  }
  if (!cleared && !told) {
    told = true;
    std::fprintf(stderr, "cannot clear the console's row %d: error %lu\n", start.Y, GetLastError());
  }
  return cleared;
}

// Takes the transient line's row back to its start, empty; the text that
// follows is written by the caller. Blanks where nothing else works.
void StartStatusRow(StdStream stream) {
  std::FILE* file = StreamFile(stream);
  std::fflush(file);
  HANDLE console = StreamHandle(stream);
  Escapes& escapes = OutputEscapes[stream == StdStream::kOutput ? 0 : 1];
  if (escapes == Escapes::kUnknown) escapes = TryEscapes(console);
  if (escapes == Escapes::kObeyed) {
    std::fputs("\r\033[K", file);
  } else if (!ClearRow(console)) {
    int columns = TerminalColumns(stream);
    std::fputc('\r', file);
    for (int i = 1; i < columns; ++i) std::fputc(' ', file);
    std::fputc('\r', file);
  }
}

}  // namespace

void DrawStatusLine(StdStream stream, const std::string& text) {
  StartStatusRow(stream);
  std::fputs(text.c_str(), StreamFile(stream));
  std::fflush(StreamFile(stream));
}

void EraseStatusLine(StdStream stream) {
  StartStatusRow(stream);
  std::fflush(StreamFile(stream));
}

// A console's handles answer GetConsoleMode; a pipe, a file or the NUL
// device do not (isatty() is true for NUL, and gives 64, not 1, for a console).
bool IsTerminal(StdStream stream) {
  DWORD mode = 0;
  return GetConsoleMode(StreamHandle(stream), &mode) != 0;
}

int TerminalColumns(StdStream stream) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(StreamHandle(stream), &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

// Text mode would write "\r\r\n" for "\r\n" and end input at byte 0x1A.
void SetBinaryStdio() {
  for (std::FILE* stream : {stdin, stdout, stderr}) {
    int fd = _fileno(stream);  // negative when the program was started without the stream
    if (fd >= 0 && _setmode(fd, _O_BINARY) == -1) std::perror("_setmode");
  }
}

void CatchStopRequests(volatile std::sig_atomic_t* flag) {
  StopFlag = flag;
  UDPSetInterruptFlag(flag);
  if (!SetConsoleCtrlHandler(OnControlEvent, TRUE))
    std::fprintf(stderr, "SetConsoleCtrlHandler: error %lu\n", GetLastError());
}
