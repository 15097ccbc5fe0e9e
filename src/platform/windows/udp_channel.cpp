// The UDP channels on Winsock 2. Handles are SOCKET values; statuses use
// the errno numbers of the C runtime for the socket errors that have one,
// so that callers compare with EADDRINUSE and the like on every system.
#include "udp_channel.h"

#include <mswsock.h>
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

#include "poll_wait_set.h"
#include "udp_status_text.h"
#include "udp_system.h"
#include "wake_waits.h"
#include "steady_clock.h"

namespace {

const volatile std::sig_atomic_t* InterruptFlag = nullptr;

// The largest UDP datagram fits: a read or peek through this buffer always
// learns a datagram's whole length, which Winsock does not give for one
// that is cut (WSAEMSGSIZE, with no length).
constexpr int kWholeDatagram = 65536;
thread_local char Scratch[kWholeDatagram];

struct SocketError {
  int wsa;
  int errnoValue;
  const char* text;
};

// Winsock's codes, the runtime's errno for each, and the texts the POSIX
// build shows for the same fault (strerror knows none of them here).
constexpr SocketError kSocketErrors[] = {
    {WSAEINTR, EINTR, "Interrupted system call"},
    {WSAEBADF, EBADF, "Bad file descriptor"},
    {WSAEACCES, EACCES, "Permission denied"},
    {WSAEFAULT, EFAULT, "Bad address"},
    {WSAEINVAL, EINVAL, "Invalid argument"},
    {WSAEMFILE, EMFILE, "Too many open files"},
    {WSAEWOULDBLOCK, EWOULDBLOCK, "Resource temporarily unavailable"},
    {WSAEINPROGRESS, EINPROGRESS, "Operation now in progress"},
    {WSAEALREADY, EALREADY, "Operation already in progress"},
    // A closed or unknown handle, as a closed descriptor is on POSIX systems.
    {WSAENOTSOCK, EBADF, "Bad file descriptor"},
    {WSAEDESTADDRREQ, EDESTADDRREQ, "Destination address required"},
    {WSAEMSGSIZE, EMSGSIZE, "Message too long"},
    {WSAEPROTOTYPE, EPROTOTYPE, "Protocol wrong type for socket"},
    {WSAENOPROTOOPT, ENOPROTOOPT, "Protocol not available"},
    {WSAEPROTONOSUPPORT, EPROTONOSUPPORT, "Protocol not supported"},
    {WSAEOPNOTSUPP, EOPNOTSUPP, "Operation not supported"},
    {WSAEAFNOSUPPORT, EAFNOSUPPORT, "Address family not supported by protocol"},
    {WSAEADDRINUSE, EADDRINUSE, "Address already in use"},
    {WSAEADDRNOTAVAIL, EADDRNOTAVAIL, "Cannot assign requested address"},
    {WSAENETDOWN, ENETDOWN, "Network is down"},
    {WSAENETUNREACH, ENETUNREACH, "Network is unreachable"},
    {WSAENETRESET, ENETRESET, "Network dropped connection on reset"},
    {WSAECONNABORTED, ECONNABORTED, "Software caused connection abort"},
    {WSAECONNRESET, ECONNRESET, "Connection reset by peer"},
    {WSAENOBUFS, ENOBUFS, "No buffer space available"},
    {WSAEISCONN, EISCONN, "Transport endpoint is already connected"},
    {WSAENOTCONN, ENOTCONN, "Transport endpoint is not connected"},
    {WSAETIMEDOUT, ETIMEDOUT, "Connection timed out"},
    {WSAECONNREFUSED, ECONNREFUSED, "Connection refused"},
    {WSAEHOSTUNREACH, EHOSTUNREACH, "No route to host"},
    {WSANOTINITIALISED, EIO, "Winsock is not started (WSAStartup)"},
    {WSASYSNOTREADY, EIO, "the network subsystem is not ready"},
    {WSAVERNOTSUPPORTED, EIO, "Winsock 2.2 is not supported"},
};

// A Winsock code as a status; one with no errno of its own is an I/O error.
int SocketStatus(int wsa) {
  for (const SocketError& error : kSocketErrors)
    if (error.wsa == wsa) return -error.errnoValue;
  return -EIO;
}

int LastSocketStatus() { return SocketStatus(WSAGetLastError()); }

// Winsock is started once, at the first channel; it is never stopped, since
// the process's end releases it.
int StartWinsock() {
  static int status = [] {
    WSADATA data;
    int error = WSAStartup(MAKEWORD(2, 2), &data);
    return error == 0 ? 0 : SocketStatus(error);
  }();
  return status;
}

SOCKET ChannelSocket(unsigned channel) { return static_cast<SOCKET>(channel); }

long long LeftUntil(long long deadlineMs) {
  long long left = deadlineMs - NowMs();
  return left > 0 ? left : 0;
}

bool Interrupted() { return InterruptFlag != nullptr && *InterruptFlag != 0; }

// A datagram socket that no child process inherits, non-blocking, and with
// the "port unreachable" reports turned off: otherwise one ICMP error from a
// dead device makes the next read fail with WSAECONNRESET, on the socket
// that listens to all the others.
int OpenSocket(SOCKET* opened) {
  if (int status = StartWinsock(); status != 0) return status;
  SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return LastSocketStatus();
  u_long on = 1;
  BOOL report = FALSE;
  DWORD returned = 0;
  if (ioctlsocket(s, FIONBIO, &on) != 0 || WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report,
                                                    nullptr, 0, &returned, nullptr, nullptr) != 0) {
    int status = LastSocketStatus();
    closesocket(s);
    return status;
  }
  *opened = s;
  return 0;
}

}  // namespace

// Exclusive binding is SO_EXCLUSIVEADDRUSE: under plain Winsock rules
// another program's SO_REUSEADDR could still take the port.
int OpenBoundChannel(int port, std::uint32_t localAddress, bool reuse, unsigned* channel,
                     int* boundPort) {
  SOCKET s = INVALID_SOCKET;
  if (int status = OpenSocket(&s); status != 0) return status;
  BOOL on = TRUE;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<u_short>(port));
  local.sin_addr.s_addr = localAddress;
  int size = sizeof local;
  int option = reuse ? SO_REUSEADDR : SO_EXCLUSIVEADDRUSE;
  int status = 0;
  if (setsockopt(s, SOL_SOCKET, option, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    status = LastSocketStatus();
  } else if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    // A port another socket holds with SO_EXCLUSIVEADDRUSE is refused with
    // WSAEACCES, not WSAEADDRINUSE: to the caller it is a port in use.
    int error = WSAGetLastError();
    status = error == WSAEACCES ? -EADDRINUSE : SocketStatus(error);
  } else if (boundPort != nullptr &&
             getsockname(s, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
    status = LastSocketStatus();
  }
  if (status != 0) {
    closesocket(s);
    return status;
  }
  if (boundPort != nullptr) *boundPort = ntohs(local.sin_port);
  if (s > UINT_MAX) {  // never seen: socket handles are small numbers
    closesocket(s);
    return -EMFILE;
  }
  *channel = static_cast<unsigned>(s);
  return 0;
}

namespace {

// The wake-up for waits: WSAPoll waits on sockets only, never on an event,
// so the stop handler (which runs on a thread of its own) sends one byte to
// this loopback socket, which every interruptible wait polls beside its own.
// A byte sent before a wait begins is still queued when it polls: a stop
// just before the wait is never lost.
struct Wake {
  SOCKET socket = INVALID_SOCKET;
  sockaddr_in address{};
};
Wake WakeUp;
std::once_flag WakeOpened;

void OpenWake() {
  std::call_once(WakeOpened, [] {
    unsigned channel = 0;
    int port = 0;
    ULONG loopback = htonl(INADDR_LOOPBACK);
    if (OpenBoundChannel(0, loopback, false, &channel, &port) != 0) return;
    WakeUp.address.sin_family = AF_INET;
    WakeUp.address.sin_port = htons(static_cast<u_short>(port));
    WakeUp.address.sin_addr.s_addr = loopback;
    WakeUp.socket = ChannelSocket(channel);
  });
}

void DrainWake() {
  char byte[16];
  while (recv(WakeUp.socket, byte, sizeof byte, 0) >= 0) {
  }
}

// WSAPoll on the `count` entries, plus the wake-up when an interrupt flag is
// set, in entries[count], which the caller leaves free; for at most `leftMs`
// (negative: no limit). Returns how many of the caller's entries are ready,
// kUDPInterrupted, or a negative status.
int Poll(WSAPOLLFD* entries, std::size_t count, long long leftMs) {
  bool wakeable = InterruptFlag != nullptr && WakeUp.socket != INVALID_SOCKET;
  if (wakeable) {
    // Drained before the flag is looked at: a stop after the look leaves
    // a byte that ends the poll at once.
    DrainWake();
    if (Interrupted()) return kUDPInterrupted;
    entries[count] = {WakeUp.socket, POLLRDNORM, 0};
  }
  int got = WSAPoll(entries, static_cast<ULONG>(count + (wakeable ? 1 : 0)),
                    leftMs < 0 ? -1 : static_cast<INT>(leftMs));
  if (got == SOCKET_ERROR) return LastSocketStatus();
  if (Interrupted()) return kUDPInterrupted;
  return wakeable && entries[count].revents != 0 ? got - 1 : got;
}

int WaitReadable(SOCKET s, long long deadlineMs) {
  WSAPOLLFD entries[2];  // the channel, and room for the wake-up
  for (;;) {
    entries[0] = {s, POLLRDNORM, 0};
    int ready = Poll(entries, 1, LeftUntil(deadlineMs));
    if (ready < 0) return ready;
    if (entries[0].revents != 0) return 0;
    if (NowMs() >= deadlineMs) return kUDPTimeout;
  }
}

}  // namespace

void WakeUDPWaits() {
  if (WakeUp.socket == INVALID_SOCKET) return;
  char byte = 1;
  sendto(WakeUp.socket, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&WakeUp.address),
         sizeof WakeUp.address);
}

const char* UDPStatusText(int status) {
  if (const char* own = UDPLayerStatusText(status)) return own;
  if (status >= 0 || status < -kUDPErrnoLimit) return "unknown status";
  for (const SocketError& error : kSocketErrors)
    if (error.errnoValue == -status) return error.text;
  return std::strerror(-status);
}

void UDPSetInterruptFlag(const volatile std::sig_atomic_t* flag) {
  if (flag != nullptr) OpenWake();
  InterruptFlag = flag;
}

int UDPWriteTo(unsigned channel, int port, std::uint32_t address, const void* data,
               std::size_t size) {
  if (!PortInRange(port)) return kUDPBadPort;
  if (size > static_cast<std::size_t>(INT_MAX)) return -EMSGSIZE;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<u_short>(port));
  peer.sin_addr.s_addr = address;
  int sent = sendto(ChannelSocket(channel), static_cast<const char*>(data), static_cast<int>(size),
                    0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
  if (sent != SOCKET_ERROR) return sent;
  return LastSocketStatus();
}

int UDPRead(unsigned channel, void* buffer, std::size_t size, int timeoutMs, unsigned* senderPort,
            std::uint32_t* senderAddress) {
  SOCKET s = ChannelSocket(channel);
  long long deadline = NowMs() + (timeoutMs > 0 ? timeoutMs : 0);
  bool wait = timeoutMs > 0;
  for (;;) {
    if (wait) {
      int waited = WaitReadable(s, deadline);
      if (waited < 0) return waited;
    }
    wait = true;
    sockaddr_in sender{};
    int senderSize = sizeof sender;
    // Read or peeked through the 64 KiB buffer, so that the length is the
    // datagram's whole length even when the caller's buffer cuts it.
    int got = recvfrom(s, Scratch, kWholeDatagram, buffer == nullptr ? MSG_PEEK : 0,
                       reinterpret_cast<sockaddr*>(&sender), &senderSize);
    if (got != SOCKET_ERROR) {
      if (buffer != nullptr) {
        std::memcpy(buffer, Scratch, static_cast<std::size_t>(got) < size ? got : size);
        if (senderPort != nullptr) *senderPort = ntohs(sender.sin_port);
        if (senderAddress != nullptr) *senderAddress = sender.sin_addr.s_addr;
      }
      return got;
    }
    int error = WSAGetLastError();
    // WSAEWOULDBLOCK: nothing queued (yet); wait within the same deadline.
    // WSAECONNRESET: an ICMP report of an earlier send (should the report
    // be on after all), not a datagram; it is consumed, so wait on.
    if (error == WSAEWOULDBLOCK || error == WSAECONNRESET) {
      if (NowMs() >= deadline) return kUDPTimeout;
      continue;
    }
    return SocketStatus(error);
  }
}

// Windows keeps no arrival stamps a read can fetch with the datagram:
// whoever wants to know what was queued before a moment reads it then.
int UDPStampArrivals(unsigned) { return kUDPNoStamps; }

long long UDPStampNow() { return 0; }

int UDPReadStamped(unsigned channel, void* buffer, std::size_t size, int timeoutMs,
                   unsigned* senderPort, std::uint32_t* senderAddress, long long* arrivedNs) {
  int got = UDPRead(channel, buffer, size, timeoutMs, senderPort, senderAddress);
  if (got >= 0 && arrivedNs != nullptr) *arrivedNs = 0;
  return got;
}

// Windows reads no batches of datagrams.
int UDPReadQueued(unsigned channel, UDPQueuedDatagram* datagrams, std::size_t count) {
  return ReadQueuedEach(channel, datagrams, count);
}

int UDPWaitAny(const unsigned* channels, bool* ready, std::size_t count, int timeoutMs) {
  constexpr std::size_t kMaxChannels = 1024;
  if (count > kMaxChannels) return -EINVAL;
  WSAPOLLFD entries[kMaxChannels];
  for (std::size_t i = 0; i < count; ++i) entries[i] = {ChannelSocket(channels[i]), POLLRDNORM, 0};
  int got = WSAPoll(entries, static_cast<ULONG>(count), timeoutMs > 0 ? timeoutMs : 0);
  if (got == SOCKET_ERROR) return LastSocketStatus();
  for (std::size_t i = 0; i < count; ++i) {
    if ((entries[i].revents & POLLNVAL) != 0) return kUDPBadChannel;
    ready[i] = (entries[i].revents & (POLLRDNORM | POLLERR)) != 0;
  }
  return got;
}

// A wait set is a WSAPoll list (Windows has no readiness queue for UDP
// short of I/O completion ports), scanned from where the last wait stopped
// so that no channel starves.
namespace {
PollWaitSets<WSAPOLLFD> PollSets;
}  // namespace

int CreateUDPWaitSet(unsigned* waitSet) {
  *waitSet = PollSets.Open();
  return 0;
}

int UDPWaitSetAdd(unsigned waitSet, unsigned channel, std::size_t tag) {
  PollWaitSet<WSAPOLLFD>* set = PollSets.Find(waitSet);
  if (set == nullptr) return kUDPBadChannel;
  int type = 0;
  int size = sizeof type;
  // Refused now, not at the first wait, as epoll refuses a bad handle.
  if (getsockopt(ChannelSocket(channel), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type),
                 &size) != 0)
    return kUDPBadChannel;
  set->entries.push_back({ChannelSocket(channel), POLLRDNORM, 0});
  set->tags.push_back(tag);
  return 0;
}

int UDPWaitSetWait(unsigned waitSet, std::size_t* tags, std::size_t capacity, int timeoutMs) {
  PollWaitSet<WSAPOLLFD>* set = PollSets.Find(waitSet);
  if (set == nullptr) return kUDPBadChannel;
  if (capacity == 0) return -EINVAL;
  long long deadline = NowMs() + (timeoutMs > 0 ? timeoutMs : 0);
  int got;
  // A wake-up byte left from a stop already dealt with ends a poll early:
  // the wait goes on with what is left of its time.
  std::size_t count = set->entries.size();
  set->entries.emplace_back();  // room for the wake-up, kept while the set lives
  do {
    for (WSAPOLLFD& entry : set->entries) entry.revents = 0;
    got = Poll(set->entries.data(), count, timeoutMs < 0 ? -1 : LeftUntil(deadline));
  } while (got == 0 && (timeoutMs < 0 || NowMs() < deadline));
  set->entries.pop_back();  // capacity stays: no allocation at the next wait
  if (got <= 0) return got;
  return static_cast<int>(set->Collect(tags, capacity, POLLRDNORM | POLLERR));
}

int DisposeUDPWaitSet(unsigned waitSet) { return PollSets.Close(waitSet) ? 0 : kUDPBadChannel; }

// Windows sets no per-process limit on sockets short of memory.
int UDPRaiseChannelLimit() { return INT_MAX; }

int UDPSetReceiveBuffer(unsigned channel, int bytes) {
  if (setsockopt(ChannelSocket(channel), SOL_SOCKET, SO_RCVBUF,
                 reinterpret_cast<const char*>(&bytes), sizeof bytes) == 0)
    return 0;
  return LastSocketStatus();
}

int UDPReceiveBufferSize(unsigned channel, int* bytes) {
  int size = sizeof *bytes;
  if (getsockopt(ChannelSocket(channel), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(bytes),
                 &size) == 0)
    return 0;
  return LastSocketStatus();
}

int DisposeUDPChannel(unsigned channel) {
  if (closesocket(ChannelSocket(channel)) == 0) return 0;
  return LastSocketStatus();
}
