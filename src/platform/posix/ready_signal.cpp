// The ready signal on POSIX systems: on Linux an eventfd whose count is 1
// while raised, one descriptor a handle rather than a pipe's two (handles
// count against the limit of open files); elsewhere a pipe that
// holds one byte while raised. Non-blocking, so that neither Raise nor
// Lower can stall their caller, and close-on-exec, so that no child
// program holds them open.
#include "ready_signal.h"

#include <fcntl.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/eventfd.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstring>

#ifndef __linux__
namespace {

// Sets O_NONBLOCK and FD_CLOEXEC on `fd`; 0 or -errno.
int Prepare(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return -errno;
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) return -errno;
  return 0;
}

}  // namespace
#endif

ReadySignal::~ReadySignal() {
  // close may fail with EINTR and still have closed the descriptor: it is never retried.
  if (watched_ >= 0) close(static_cast<int>(watched_));
  if (written_ >= 0 && written_ != watched_) close(static_cast<int>(written_));
}

#ifdef __linux__
int ReadySignal::Open(std::string* why) {
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) {
    int status = -errno;
    *why = std::string("cannot make the ready signal: eventfd: ") + std::strerror(errno);
    return status;
  }
  watched_ = written_ = fd;
  return 0;
}
#else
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
#endif

std::intptr_t ReadySignal::Descriptor() const { return watched_; }

// The caller keeps Raise and Lower apart (one lock): raised_ says whether
// the count is 1 (the pipe holds its byte), so that it never goes past it.
// The eventfd takes and gives 8 bytes, the pipe 1.
void ReadySignal::Raise() {
  if (raised_ || written_ < 0) return;
  std::uint64_t one = 1;
#ifdef __linux__
  raised_ = write(static_cast<int>(written_), &one, sizeof one) == sizeof one;
#else
  raised_ = write(static_cast<int>(written_), &one, 1) == 1;
#endif
}

void ReadySignal::Lower() {
  if (!raised_) return;
  std::uint64_t count = 0;
#ifdef __linux__
  raised_ = read(static_cast<int>(watched_), &count, sizeof count) != sizeof count;
#else
  raised_ = read(static_cast<int>(watched_), &count, 1) != 1;
#endif
}
