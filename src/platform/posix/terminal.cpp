// The terminal on POSIX systems.
#include "terminal.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

#include "udp_channel.h"

namespace {

volatile std::sig_atomic_t* StopFlag = nullptr;

void OnStopRequest(int signal) { *StopFlag = signal; }

int Descriptor(StdStream stream) {
  switch (stream) {
    case StdStream::kInput: return STDIN_FILENO;
    case StdStream::kOutput: return STDOUT_FILENO;
    case StdStream::kError: return STDERR_FILENO;
  }
  return -1;
}

std::FILE* StreamFile(StdStream stream) { return stream == StdStream::kOutput ? stdout : stderr; }

}  // namespace

bool IsTerminal(StdStream stream) { return isatty(Descriptor(stream)) == 1; }

int TerminalColumns(StdStream stream) {
  winsize size{};
  if (ioctl(Descriptor(stream), TIOCGWINSZ, &size) == 0) return size.ws_col;
  return 0;
}

// Every terminal these systems run obeys "erase to the end of the line".
void DrawStatusLine(StdStream stream, const std::string& text) {
  std::FILE* file = StreamFile(stream);
  std::fputc('\r', file);
  std::fputs(text.c_str(), file);
  std::fputs("\033[K", file);
  std::fflush(file);
}

void EraseStatusLine(StdStream stream) {
  std::FILE* file = StreamFile(stream);
  std::fputs("\r\033[K", file);
  std::fflush(file);
}

void SetBinaryStdio() {}  // POSIX streams have no text mode.

void CatchStopRequests(volatile std::sig_atomic_t* flag) {
  StopFlag = flag;
  struct sigaction stop {};
  stop.sa_handler = OnStopRequest;
  // A write to a full pipe, say, goes on after the handler; ppoll and
  // epoll_pwait are never restarted, so the waits still end.
  stop.sa_flags = SA_RESTART;
  sigemptyset(&stop.sa_mask);
  for (int signal : {SIGINT, SIGTERM})
    if (sigaction(signal, &stop, nullptr) != 0) std::perror("sigaction");
  UDPSetInterruptFlag(flag);
}
