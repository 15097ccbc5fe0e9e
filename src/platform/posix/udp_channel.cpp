// The UDP channels on POSIX sockets. Linux-only calls are named where they
// are used (MSG_TRUNC lengths, epoll); the rest is POSIX.1-2008 and ppoll,
// which the BSDs have too.
#include "udp_channel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "steady_clock.h"
#include "udp_status_text.h"
#include "udp_system.h"

// Linux: arrival stamps through SO_TIMESTAMPING.
#if defined(__linux__)
#define OMBREL_STAMPS 1
#include <linux/net_tstamp.h>
#endif

#if defined(__linux__) && !defined(OMBREL_POLL_WAIT_SET)
#define OMBREL_EPOLL 1
#include <sys/epoll.h>
#else
#include "poll_wait_set.h"
#endif

namespace {

const volatile std::sig_atomic_t* InterruptFlag = nullptr;

// Handles are file descriptors; an int fd always fits an unsigned.
int ChannelFd(unsigned channel) {
  return channel > static_cast<unsigned>(INT32_MAX) ? -1 : static_cast<int>(channel);
}

int ErrnoStatus() { return errno > 0 && errno <= kUDPErrnoLimit ? -errno : -EIO; }

long long LeftUntil(long long deadlineMs) {
  long long left = deadlineMs - NowMs();
  return left > 0 ? left : 0;
}

// Runs one wait of the system (`wait`, given the signal mask to wait
// with) so that an interrupt is never lost: SIGINT and SIGTERM are blocked
// while the flag is looked at and let through only inside the wait, in the
// same call, so one that comes after the look ends the wait at once instead
// of the next one. Returns what the wait returned, kUDPInterrupted, or
// -EINTR for another signal, which the caller waits on after.
template <typename Wait>
int InterruptibleWait(Wait wait) {
  if (InterruptFlag == nullptr) {
    int got = wait(nullptr);
    return got >= 0 ? got : ErrnoStatus();
  }
  sigset_t interrupts, before;
  sigemptyset(&interrupts);
  sigaddset(&interrupts, SIGINT);
  sigaddset(&interrupts, SIGTERM);
  // pthread_sigmask, not sigprocmask: other threads keep their own masks.
  int blocked = pthread_sigmask(SIG_BLOCK, &interrupts, &before);
  if (blocked != 0) return -blocked;
  int got = kUDPInterrupted;
  int error = 0;
  if (*InterruptFlag == 0) {
    sigset_t during = before;
    sigdelset(&during, SIGINT);
    sigdelset(&during, SIGTERM);
    got = wait(&during);
    error = errno;
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (got >= 0 || got == kUDPInterrupted) return got;
  if (error == EINTR && *InterruptFlag != 0) return kUDPInterrupted;
  errno = error;
  return ErrnoStatus();
}

// poll on `count` entries for at most `leftMs` (negative: no limit).
int Poll(pollfd* entries, nfds_t count, long long leftMs) {
  return InterruptibleWait([&](const sigset_t* mask) {
    timespec limit{static_cast<time_t>(leftMs / 1000), static_cast<long>(leftMs % 1000) * 1000000};
    return ppoll(entries, count, leftMs < 0 ? nullptr : &limit, mask);
  });
}

// Waits until `fd` is readable or the deadline passes. Another signal
// (EINTR) restarts the wait with what is left of the time, never with all of it.
int WaitReadable(int fd, long long deadlineMs) {
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    int ready = Poll(&entry, 1, LeftUntil(deadlineMs));
    if (ready > 0) return 0;
    if (ready == 0) return kUDPTimeout;
    if (ready != -EINTR) return ready;
  }
}

}  // namespace

int OpenBoundChannel(int port, std::uint32_t localAddress, bool reuse, unsigned* channel,
                     int* boundPort) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ErrnoStatus();
  int on = 1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(port));
  local.sin_addr.s_addr = localAddress;
  socklen_t size = sizeof local;
  if ((reuse && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) ||
      bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      (boundPort != nullptr && getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0)) {
    int status = ErrnoStatus();
    close(fd);
    return status;
  }
  if (boundPort != nullptr) *boundPort = ntohs(local.sin_port);
  *channel = static_cast<unsigned>(fd);
  return 0;
}

const char* UDPStatusText(int status) {
  if (const char* own = UDPLayerStatusText(status)) return own;
  if (status < 0 && status >= -kUDPErrnoLimit) return std::strerror(-status);
  return "unknown status";
}

void UDPSetInterruptFlag(const volatile std::sig_atomic_t* flag) { InterruptFlag = flag; }

int UDPWriteTo(unsigned channel, int port, std::uint32_t address, const void* data,
               std::size_t size) {
  int fd = ChannelFd(channel);
  if (fd < 0) return kUDPBadChannel;
  if (!PortInRange(port)) return kUDPBadPort;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<uint16_t>(port));
  peer.sin_addr.s_addr = address;
  for (;;) {
    ssize_t sent = sendto(fd, data, size, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    if (sent >= 0) return static_cast<int>(sent);
    if (errno != EINTR) return ErrnoStatus();
  }
}

namespace {

#if OMBREL_STAMPS
// Room for the one control message a stamped read brings, aligned for it:
// three times, of which the first is the system's own (software) stamp.
union StampControl {
  char bytes[CMSG_SPACE(3 * sizeof(timespec))];
  cmsghdr header;
};

// The arrival stamp among the read's control messages, 0 when none came.
long long StampOf(msghdr* message) {
  for (cmsghdr* item = CMSG_FIRSTHDR(message); item != nullptr; item = CMSG_NXTHDR(message, item)) {
    if (item->cmsg_level != SOL_SOCKET || item->cmsg_type != SCM_TIMESTAMPING) continue;
    timespec stamp{};
    std::memcpy(&stamp, CMSG_DATA(item), sizeof stamp);
    return static_cast<long long>(stamp.tv_sec) * 1000000000LL + stamp.tv_nsec;
  }
  return 0;
}
#endif

// Takes the next datagram, without waiting, into `buffer`, its sender into
// `sender` and, where asked and stamped, its arrival into `*arrivedNs`.
ssize_t TakeQueued(int fd, void* buffer, std::size_t size, sockaddr_in* sender,
                   long long* arrivedNs) {
  iovec part{buffer, size};
  msghdr message{};
  message.msg_name = sender;
  message.msg_namelen = sizeof *sender;
  message.msg_iov = &part;
  message.msg_iovlen = 1;
#if OMBREL_STAMPS
  StampControl control;
  if (arrivedNs != nullptr) {
    message.msg_control = control.bytes;
    message.msg_controllen = sizeof control.bytes;
  }
#endif
  // Linux: with MSG_TRUNC the whole length comes with the read, so no
  // peek is needed first.
  ssize_t got = recvmsg(fd, &message, MSG_DONTWAIT | MSG_TRUNC);
  if (got >= 0 && arrivedNs != nullptr) {
#if OMBREL_STAMPS
    *arrivedNs = StampOf(&message);
#else
    *arrivedNs = 0;
#endif
  }
  return got;
}

}  // namespace

int UDPReadStamped(unsigned channel, void* buffer, std::size_t size, int timeoutMs,
                   unsigned* senderPort, std::uint32_t* senderAddress, long long* arrivedNs) {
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
    ssize_t got;
    if (buffer == nullptr) {
      // Linux: MSG_TRUNC makes a peek report the datagram's full length,
      // not the 0 bytes that fit; the datagram stays queued. (Elsewhere a
      // peek into a buffer of the largest datagram gives it.)
      got = recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    } else {
      got = TakeQueued(fd, buffer, size, &sender, arrivedNs);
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

int UDPRead(unsigned channel, void* buffer, std::size_t size, int timeoutMs, unsigned* senderPort,
            std::uint32_t* senderAddress) {
  return UDPReadStamped(channel, buffer, size, timeoutMs, senderPort, senderAddress, nullptr);
}

#if defined(__linux__)
namespace {
// The messages one recvmmsg(2) call takes at most; a larger batch is read in several.
constexpr std::size_t kMessagesPerRead = 64;
}  // namespace

// Linux: recvmmsg(2) takes the whole batch in one call. With MSG_TRUNC
// each message's length is the datagram's whole length, as for recvmsg.
// Traps: a failure after the first message is kept by the socket and told
// by the next call; MSG_DONTWAIT is what keeps the call from waiting (its
// timeout argument is only looked at between messages).
int UDPReadQueued(unsigned channel, UDPQueuedDatagram* datagrams, std::size_t count) {
  int fd = ChannelFd(channel);
  if (fd < 0) return kUDPBadChannel;
  if (count > kMessagesPerRead) count = kMessagesPerRead;
  mmsghdr messages[kMessagesPerRead];
  iovec parts[kMessagesPerRead];
  sockaddr_in senders[kMessagesPerRead];
  for (std::size_t i = 0; i < count; ++i) {
    parts[i] = {datagrams[i].buffer, datagrams[i].size};
    messages[i] = mmsghdr{};
    messages[i].msg_hdr.msg_name = &senders[i];
    messages[i].msg_hdr.msg_namelen = sizeof senders[i];
    messages[i].msg_hdr.msg_iov = &parts[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    int got = recvmmsg(fd, messages, static_cast<unsigned>(count), MSG_DONTWAIT | MSG_TRUNC,
                       nullptr);
    if (got >= 0) {
      for (int i = 0; i < got; ++i) {
        datagrams[i].length = static_cast<int>(messages[i].msg_len);
        datagrams[i].senderPort = ntohs(senders[i].sin_port);
        datagrams[i].senderAddress = senders[i].sin_addr.s_addr;
      }
      return got;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    // ECONNREFUSED: an ICMP error from an earlier send, not a datagram; consumed, so read on.
    if (errno != EINTR && errno != ECONNREFUSED) return ErrnoStatus();
  }
}
#else
int UDPReadQueued(unsigned channel, UDPQueuedDatagram* datagrams, std::size_t count) {
  return ReadQueuedEach(channel, datagrams, count);
}
#endif

// Linux stamps arrivals with the wall clock (CLOCK_REALTIME), not a steady
// one: a step of that clock between an arrival and a reading of
// UDPStampNow can place the datagram on the wrong side of the reading.
// Linux turns the stamping on a moment after the call, when no other
// socket had it on: what arrives before then is left unstamped. Asked
// through SO_TIMESTAMPING, such a datagram comes with no stamp; asked
// through SO_TIMESTAMPNS it would come with the time it is read, which
// would pass for an arrival after any earlier moment.
int UDPStampArrivals(unsigned channel) {
#if OMBREL_STAMPS
  int fd = ChannelFd(channel);
  if (fd < 0) return kUDPBadChannel;
  int flags = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
  if (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) != 0) return ErrnoStatus();
  return 0;
#else
  (void)channel;
  return kUDPNoStamps;
#endif
}

long long UDPStampNow() {
#if OMBREL_STAMPS
  // Linux: clock_gettime is answered in the process (vDSO), no system call.
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return 0;
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
#else
  return 0;
#endif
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
    int got = poll(entries, count, static_cast<int>(LeftUntil(deadline)));
    if (got >= 0) {
      for (std::size_t i = 0; i < count; ++i) ready[i] = (entries[i].revents & POLLIN) != 0;
      return got;
    }
    // Restarted with what is left of the time, as every wait here is.
    if (errno != EINTR) return ErrnoStatus();
  }
}

#if OMBREL_EPOLL

// Linux: a wait set is an epoll instance, level-triggered, whose events
// carry the tags. The kernel puts a channel it reported back at the end of
// its ready list, which is what keeps a busy channel from starving others.

int CreateUDPWaitSet(unsigned* waitSet) {
  int fd = epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return ErrnoStatus();
  *waitSet = static_cast<unsigned>(fd);
  return 0;
}

int UDPWaitSetAdd(unsigned waitSet, unsigned channel, std::size_t tag) {
  int setFd = ChannelFd(waitSet), fd = ChannelFd(channel);
  if (setFd < 0 || fd < 0) return kUDPBadChannel;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = tag;
  return epoll_ctl(setFd, EPOLL_CTL_ADD, fd, &event) == 0 ? 0 : ErrnoStatus();
}

int UDPWaitSetWait(unsigned waitSet, std::size_t* tags, std::size_t capacity, int timeoutMs) {
  int setFd = ChannelFd(waitSet);
  if (setFd < 0) return kUDPBadChannel;
  constexpr std::size_t kBatch = 256;
  epoll_event events[kBatch];
  int most = static_cast<int>(capacity < kBatch ? capacity : kBatch);
  if (most == 0) return -EINVAL;
  long long deadline = NowMs() + (timeoutMs > 0 ? timeoutMs : 0);
  for (;;) {
    int left = timeoutMs < 0 ? -1 : static_cast<int>(LeftUntil(deadline));
    int got = InterruptibleWait(
        [&](const sigset_t* mask) { return epoll_pwait(setFd, events, most, left, mask); });
    if (got >= 0) {
      for (int i = 0; i < got; ++i) tags[i] = static_cast<std::size_t>(events[i].data.u64);
      return got;
    }
    if (got != -EINTR) return got;
  }
}

int DisposeUDPWaitSet(unsigned waitSet) {
  int fd = ChannelFd(waitSet);
  if (fd < 0) return kUDPBadChannel;
  return close(fd) == 0 ? 0 : ErrnoStatus();
}

#else

// Elsewhere a wait set is a poll list, scanned at every wake.
namespace {
PollWaitSets<pollfd> PollSets;
}  // namespace

int CreateUDPWaitSet(unsigned* waitSet) {
  *waitSet = PollSets.Open();
  return 0;
}

int UDPWaitSetAdd(unsigned waitSet, unsigned channel, std::size_t tag) {
  PollWaitSet<pollfd>* set = PollSets.Find(waitSet);
  int fd = ChannelFd(channel);
  if (set == nullptr || fd < 0) return kUDPBadChannel;
  set->entries.push_back({fd, POLLIN, 0});
  set->tags.push_back(tag);
  return 0;
}

int UDPWaitSetWait(unsigned waitSet, std::size_t* tags, std::size_t capacity, int timeoutMs) {
  PollWaitSet<pollfd>* set = PollSets.Find(waitSet);
  if (set == nullptr) return kUDPBadChannel;
  if (capacity == 0) return -EINVAL;
  long long deadline = NowMs() + (timeoutMs > 0 ? timeoutMs : 0);
  int got;
  do {
    got = Poll(set->entries.data(), set->entries.size(), timeoutMs < 0 ? -1 : LeftUntil(deadline));
  } while (got == -EINTR);
  if (got <= 0) return got;
  return static_cast<int>(set->Collect(tags, capacity, POLLIN | POLLERR));
}

int DisposeUDPWaitSet(unsigned waitSet) { return PollSets.Close(waitSet) ? 0 : kUDPBadChannel; }

#endif

int UDPRaiseChannelLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return ErrnoStatus();
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // Some systems refuse a soft limit of "unlimited" even when the hard
    // one is: the limit then stays as it was.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > static_cast<rlim_t>(INT_MAX))
    return INT_MAX;
  return static_cast<int>(limit.rlim_cur);
}

int UDPSetReceiveBuffer(unsigned channel, int bytes) {
  int fd = ChannelFd(channel);
  if (fd < 0) return kUDPBadChannel;
#ifdef SO_RCVBUFFORCE
  // Linux caps SO_RCVBUF at net.core.rmem_max; a process with
  // CAP_NET_ADMIN may go past it. Without that right it fails with EPERM.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0) return 0;
#endif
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
