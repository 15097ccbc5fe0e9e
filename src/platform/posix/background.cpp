// The POSIX side of going into the background: fork(2), then setsid(2).
#include "background.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

// Points the three standard streams at /dev/null. The trap: a caller that
// reads the program's output through a pipe ($(...) in a shell) waits until
// every copy of the pipe's writing end is closed, the child's included, so
// a child that kept stdout or stderr would hold its caller until it ends.
int StreamsToNull() {
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return -errno;
  for (int stream = 0; stream <= 2; ++stream) {
    if (dup2(null, stream) < 0) {
      int error = errno;
      close(null);
      return -error;
    }
  }
  return close(null) == 0 ? 0 : -errno;
}

}  // namespace

long GoIntoBackground() {
  // Flushed first, so that what the parent buffered is not written twice.
  if (std::fflush(nullptr) != 0) return -errno;
  pid_t child = fork();
  if (child < 0) return -errno;
  if (child > 0) return static_cast<long>(child);
  // The trap: a child left in the terminal's session and process group
  // gets its SIGHUP when the session ends and its SIGINT on Ctrl-C.
  if (setsid() < 0) return -errno;
  int status = StreamsToNull();
  return status < 0 ? status : 0;
}

int StopBackground(long pid) {
  return kill(static_cast<pid_t>(pid), SIGTERM) == 0 ? 0 : -errno;
}
