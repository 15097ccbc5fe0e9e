// Loaded into a program under measure (LD_PRELOAD), makes its sockets'
// receive buffers what an ordinary user gets on a stock Linux kernel:
// SO_RCVBUFFORCE refused as without CAP_NET_ADMIN, and SO_RCVBUF capped at
// 212,992 bytes, the default net.core.rmem_max (the kernel then doubles
// it, as it does for everyone). Benchmark only.
#include <dlfcn.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace {

constexpr int kStockReceiveMaxBytes = 212992;

using SetSockOpt = int (*)(int, int, int, const void*, socklen_t);

SetSockOpt RealSetSockOpt() {
  static SetSockOpt real = reinterpret_cast<SetSockOpt>(dlsym(RTLD_NEXT, "setsockopt"));
  return real;
}

}  // namespace

extern "C" int setsockopt(int fd, int level, int name, const void* value, socklen_t size) {
  SetSockOpt real = RealSetSockOpt();
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  if (level == SOL_SOCKET && name == SO_RCVBUFFORCE) {
    errno = EPERM;
    return -1;
  }
  if (level == SOL_SOCKET && name == SO_RCVBUF && size == sizeof(int) && value != nullptr) {
    int bytes = std::min(*static_cast<const int*>(value), kStockReceiveMaxBytes);
    return real(fd, level, name, &bytes, size);
  }
  return real(fd, level, name, value, size);
}
