// The ready signal on POSIX systems: a pipe holding one byte while raised.
// A pipe rather than an eventfd, so that every POSIX loop (macOS's kqueue
// too) can watch it; both ends non-blocking, so that neither Raise nor
// Lower can stall their caller, and close-on-exec, so that no child
// program holds them open.
#include "ready_signal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Sets O_NONBLOCK and FD_CLOEXEC on `fd`; 0 or -errno.
int Prepare(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return -errno;
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) return -errno;
  return 0;
}

}  // namespace

ReadySignal::~ReadySignal() {
  // close may fail with EINTR and still have closed the descriptor: it is never retried.
  if (watched_ >= 0) close(static_cast<int>(watched_));
  if (written_ >= 0) close(static_cast<int>(written_));
}

int ReadySignal::Open(std::string* why) {
  int ends[2];
  if (pipe(ends) < 0) {
    int status = -errno;
    *why = std::string("cannot make the ready signal: pipe: ") + std::strerror(errno);
    return status;
  }
  watched_ = ends[0];
  written_ = ends[1];
  for (int end : ends) {
    if (int status = Prepare(end); status < 0) {
      *why = "cannot make the ready signal: fcntl on descriptor " + std::to_string(end) + ": " +
             std::strerror(-status);
      return status;
    }
  }
  return 0;
}

std::intptr_t ReadySignal::Descriptor() const { return watched_; }

// The caller keeps Raise and Lower apart (one lock): raised_ says whether
// the pipe holds its byte, so that it never holds two.
void ReadySignal::Raise() {
  if (raised_ || written_ < 0) return;
  static const char kByte = 1;
  // A full pipe (EAGAIN) cannot be: it holds one byte at most.
  raised_ = write(static_cast<int>(written_), &kByte, 1) == 1;
}

void ReadySignal::Lower() {
  if (!raised_) return;
  char byte = 0;
  raised_ = read(static_cast<int>(watched_), &byte, 1) != 1;
}
