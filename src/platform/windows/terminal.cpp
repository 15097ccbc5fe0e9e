// The console window on Windows.
#include "terminal.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "platform/windows/wake_waits.h"
#include "udp_channel.h"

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

}  // namespace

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
