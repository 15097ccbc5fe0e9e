// The terminal on POSIX systems.
#include "terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace {

int Descriptor(StdStream stream) {
  switch (stream) {
    case StdStream::kInput: return STDIN_FILENO;
    case StdStream::kOutput: return STDOUT_FILENO;
    case StdStream::kError: return STDERR_FILENO;
  }
  return -1;
}

}  // namespace

bool IsTerminal(StdStream stream) { return isatty(Descriptor(stream)) == 1; }

int TerminalColumns(StdStream stream) {
  winsize size{};
  if (ioctl(Descriptor(stream), TIOCGWINSZ, &size) == 0) return size.ws_col;
  return 0;
}

void SetBinaryStdio() {}  // POSIX streams have no text mode.
