#include "udp_channel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

const volatile std::sig_atomic_t* InterruptFlag = nullptr;

// Handles are file descriptors; an int fd always fits an unsigned.
int ChannelFd(unsigned channel) {
  return channel > static_cast<unsigned>(INT32_MAX) ? -1 : static_cast<int>(channel);
}

int ErrnoStatus() { return errno > 0 && errno <= kUDPErrnoLimit ? -errno : -EIO; }

bool PortInRange(int port) { return port >= 1 && port <= 65535; }

long long NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits until `fd` is readable or the deadline passes. A signal (EINTR)
// restarts the wait with what is left of the time, never with all of it,
// unless it raised the interrupt flag.
int WaitReadable(int fd, long long deadlineMs) {
  for (;;) {
    // A signal that came before the poll began would not interrupt it.
    if (InterruptFlag != nullptr && *InterruptFlag != 0) return kUDPInterrupted;
    long long left = deadlineMs - NowMs();
    if (left < 0) left = 0;
    pollfd entry{fd, POLLIN, 0};
    int ready = poll(&entry, 1, static_cast<int>(left));
    if (ready > 0) return 0;
    if (ready == 0) return kUDPTimeout;
    if (errno != EINTR) return ErrnoStatus();
  }
}

int OpenBound(int port, in_addr_t localAddress, bool reuse, unsigned* channel) {
  if (!PortInRange(port)) return kUDPBadPort;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ErrnoStatus();
  int on = 1;
  if (reuse && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    int status = ErrnoStatus();
    close(fd);
    return status;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(port));
  local.sin_addr.s_addr = localAddress;
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    int status = ErrnoStatus();
    close(fd);
    return status;
  }
  *channel = static_cast<unsigned>(fd);
  return 0;
}

}  // namespace

bool UDPParseAddress(const std::string& text, std::uint32_t* address) {
  in_addr parsed{};
  if (text.find('\0') != std::string::npos || inet_pton(AF_INET, text.c_str(), &parsed) != 1)
    return false;
  *address = parsed.s_addr;
  return true;
}

void UDPAddressText(std::uint32_t address, UDPAddressBuffer& text) {
  in_addr from{};
  from.s_addr = address;
  if (inet_ntop(AF_INET, &from, text, sizeof text) == nullptr) std::strcpy(text, "?");
}

const char* UDPStatusText(int status) {
  switch (status) {
    case kUDPTimeout:
      return "timed out";
    case kUDPBadPort:
      return "port out of range 1-65535";
    case kUDPBadAddress:
      return "not a dotted-decimal IPv4 address";
    case kUDPBadChannel:
      return "no such channel";
    case kUDPInterrupted:
      return "interrupted";
    default:
      break;
  }
  if (status < 0 && status >= -kUDPErrnoLimit) return std::strerror(-status);
  return "unknown status";
}

void UDPSetInterruptFlag(const volatile std::sig_atomic_t* flag) { InterruptFlag = flag; }

int CreateUDPChannel(int port, unsigned* channel) {
  return OpenBound(port, htonl(INADDR_ANY), true, channel);
}

int CreateUDPChannelConfig(int port, const char* localAddress, int exclusive, void* callback,
                           void* callbackData, unsigned* channel) {
  if (callback != nullptr || callbackData != nullptr) return -EINVAL;
  in_addr local{};
  local.s_addr = htonl(INADDR_ANY);
  if (localAddress != nullptr && inet_pton(AF_INET, localAddress, &local) != 1)
    return kUDPBadAddress;
  return OpenBound(port, local.s_addr, exclusive == 0, channel);
}

int UDPWrite(unsigned channel, int port, const char* address, const void* data, std::size_t size) {
  int fd = ChannelFd(channel);
  if (fd < 0) return kUDPBadChannel;
  if (!PortInRange(port)) return kUDPBadPort;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<uint16_t>(port));
  if (address == nullptr || inet_pton(AF_INET, address, &peer.sin_addr) != 1) return kUDPBadAddress;
  for (;;) {
    ssize_t sent = sendto(fd, data, size, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    if (sent >= 0) return static_cast<int>(sent);
    if (errno != EINTR) return ErrnoStatus();
  }
}

int UDPRead(unsigned channel, void* buffer, std::size_t size, int timeoutMs, unsigned* senderPort,
            std::uint32_t* senderAddress) {
  int fd = ChannelFd(channel);
  if (fd < 0) return kUDPBadChannel;
  long long deadline = NowMs() + (timeoutMs > 0 ? timeoutMs : 0);
  // With no time to wait, the non-blocking read alone tells whether a
  // datagram is queued; a poll first would only cost a system call.
  bool wait = timeoutMs > 0;
  for (;;) {
    if (wait) {
      int waited = WaitReadable(fd, deadline);
      if (waited < 0) return waited;
    }
    wait = true;
    sockaddr_in sender{};
    socklen_t senderSize = sizeof sender;
    ssize_t got;
    if (buffer == nullptr) {
      // MSG_TRUNC makes a peek report the datagram's full length, not the 0
      // bytes that fit; the datagram stays queued.
      got = recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    } else {
      // MSG_TRUNC: the whole length comes with the read, so no peek is needed first.
      got = recvfrom(fd, buffer, size, MSG_DONTWAIT | MSG_TRUNC,
                     reinterpret_cast<sockaddr*>(&sender), &senderSize);
    }
    if (got >= 0) {
      if (buffer != nullptr) {
        if (senderPort != nullptr) *senderPort = ntohs(sender.sin_port);
        if (senderAddress != nullptr) *senderAddress = sender.sin_addr.s_addr;
      }
      return static_cast<int>(got);
    }
    // EAGAIN: nothing queued (yet); wait within the same deadline, which
    // for a timeout of 0 has passed. ECONNREFUSED: an ICMP error from an
    // earlier send, not a datagram; this call consumed it, so wait on.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (NowMs() >= deadline) return kUDPTimeout;
      continue;
    }
    if (errno != EINTR && errno != ECONNREFUSED) return ErrnoStatus();
  }
}

int UDPWaitAny(const unsigned* channels, bool* ready, std::size_t count, int timeoutMs) {
  constexpr std::size_t kMaxChannels = 1024;
  if (count > kMaxChannels) return -EINVAL;
  pollfd entries[kMaxChannels];
  for (std::size_t i = 0; i < count; ++i) {
    int fd = ChannelFd(channels[i]);
    if (fd < 0) return kUDPBadChannel;
    entries[i] = {fd, POLLIN, 0};
  }
  long long deadline = NowMs() + (timeoutMs > 0 ? timeoutMs : 0);
  for (;;) {
    long long left = deadline - NowMs();
    int got = poll(entries, count, static_cast<int>(left > 0 ? left : 0));
    if (got >= 0) {
      for (std::size_t i = 0; i < count; ++i) ready[i] = (entries[i].revents & POLLIN) != 0;
      return got;
    }
    // Restarted with what is left of the time, as every wait here is.
    if (errno != EINTR) return ErrnoStatus();
  }
}

int UDPSetReceiveBuffer(unsigned channel, int bytes) {
  int fd = ChannelFd(channel);
  if (fd < 0) return kUDPBadChannel;
  return setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0 ? 0 : ErrnoStatus();
}

int UDPReceiveBufferSize(unsigned channel, int* bytes) {
  int fd = ChannelFd(channel);
  if (fd < 0) return kUDPBadChannel;
  // Linux reports twice the size asked for: the limit it applies to queued
  // datagrams' whole memory (the skb "truesize"), not to their data alone.
  socklen_t size = sizeof *bytes;
  return getsockopt(fd, SOL_SOCKET, SO_RCVBUF, bytes, &size) == 0 ? 0 : ErrnoStatus();
}

int DisposeUDPChannel(unsigned channel) {
  int fd = ChannelFd(channel);
  if (fd < 0) return kUDPBadChannel;
  // Not retried on EINTR: on Linux the descriptor is released either way.
  return close(fd) == 0 ? 0 : ErrnoStatus();
}
