// A small UDP channel layer over the system's sockets: numbered channels
// bound to a local port, one datagram per write, reads whose wait is
// bounded, and sets of channels waited on together.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

/// The highest port number; ports run from 1 (0: any free one, where a call takes it).
constexpr int kUDPMaxPort = 65535;

/// Status codes below -kUDPErrnoLimit are the layer's own; codes from -1 to
/// -kUDPErrnoLimit are a negated errno value.
constexpr int kUDPErrnoLimit = 4095;
constexpr int kUDPTimeout = -4096;      ///< no datagram arrived within the wait
constexpr int kUDPBadPort = -4097;      ///< port outside 1 to 65535
constexpr int kUDPBadAddress = -4098;   ///< address is not dotted-decimal IPv4
constexpr int kUDPBadChannel = -4099;   ///< handle names no open channel
constexpr int kUDPInterrupted = -4100;  ///< a signal came while the interrupt flag was set
constexpr int kUDPNoStamps = -4101;     ///< the system stamps no datagram with its arrival

/// Makes the layer's waits (UDPRead, UDPWaitSetWait) return kUDPInterrupted
/// when `*flag` is non-zero, whether the interrupt (Ctrl-C, a stop request)
/// that raised it came during the wait or just before it began; null (the
/// default) waits on through signals.
void UDPSetInterruptFlag(const volatile std::sig_atomic_t* flag);

/// Parses a dotted-decimal IPv4 address into `address` (network byte order).
/// False when `text` is not one; a NUL byte inside makes it none, since cut
/// there it could name another address.
bool UDPParseAddress(std::string_view text, std::uint32_t* address);

/// Room for the longest dotted-decimal IPv4 address and its NUL.
using UDPAddressBuffer = char[16];

/// Writes `address` (network byte order) as dotted decimal into `text`.
void UDPAddressText(std::uint32_t address, UDPAddressBuffer& text);

/// Sets `next` to the address `count` places after `address` (both network
/// byte order), counting as numbers; false when that passes 255.255.255.255.
bool UDPAddressAfter(std::uint32_t address, std::uint32_t count, std::uint32_t* next);

/// Returns a one-line reason for a negative status (strerror for errno codes).
const char* UDPStatusText(int status);

/// Opens a channel bound to local `port` on any address, shareable with other
/// sockets that also allow address reuse. Returns 0 and sets `channel`, or a
/// negative status.
int CreateUDPChannel(int port, unsigned* channel);

/// The `exclusive` argument of the calls below: the port is the channel's
/// alone, or shareable with other sockets that allow address reuse.
constexpr int kUDPExclusive = 1;
constexpr int kUDPShared = 0;

/// Opens a channel bound to local `port` on `localAddress` (0: any address).
/// When `exclusive` is non-zero no other socket may bind the same port.
/// `callback` and `callbackData` must be null: this layer has no callbacks.
/// Returns 0 and sets `channel`, or a negative status.
int CreateUDPChannelConfig(int port, const char* localAddress, int exclusive, void* callback,
                           void* callbackData, unsigned* channel);

/// Opens a channel bound to `localAddress` (null: any address) and `port`,
/// or to a port the system picks when `port` is 0, which it stores in
/// `boundPort` where given. Shareable with other sockets that allow address
/// reuse unless `exclusive` is non-zero. Returns 0 and sets `channel`, or a
/// negative status.
int CreateUDPChannelBound(const char* localAddress, int port, int exclusive, unsigned* channel,
                          int* boundPort);

/// Sends `size` bytes of `data` as one datagram to `address`:`port`.
/// Returns the byte count sent, or a negative status.
int UDPWrite(unsigned channel, int port, const char* address, const void* data, std::size_t size);

/// UDPWrite to an address already parsed (IPv4, network byte order).
int UDPWriteTo(unsigned channel, int port, std::uint32_t address, const void* data,
               std::size_t size);

/// With `buffer` null: waits at most `timeoutMs` for a datagram and returns its
/// size (0 for an empty one) without taking it off the queue.
/// With a buffer: waits the same way, takes the next datagram off the queue,
/// copies at most `size` bytes of it, stores its sender (IPv4, network byte
/// order) and port where given, and returns the datagram's whole length,
/// which is more than `size` when the datagram was cut.
/// Either way returns kUDPTimeout when nothing arrives in time, or another
/// negative status. A timeout of 0 only looks at what is already queued.
int UDPRead(unsigned channel, void* buffer, std::size_t size, int timeoutMs, unsigned* senderPort,
            std::uint32_t* senderAddress);

/// One datagram of a batch read (UDPReadQueued): the buffer it goes into and
/// its size, then, once read, the datagram's whole length (more than `size`
/// when it was cut) and its sender (IPv4, network byte order).
struct UDPQueuedDatagram {
  void* buffer = nullptr;
  std::size_t size = 0;
  int length = 0;
  std::uint32_t senderAddress = 0;
  unsigned senderPort = 0;
};

/// Takes up to `count` datagrams already queued on the channel, without
/// waiting, into `datagrams`, in one system call where the system has one
/// for it (Linux). Returns how many were taken, 0 when none was queued, or
/// a negative status when the first read fails. Fewer than `count` means
/// the queue held no more, or a read after the first failed: the next call
/// reports such a failure, should it last.
int UDPReadQueued(unsigned channel, UDPQueuedDatagram* datagrams, std::size_t count);

/// Makes the system stamp each datagram that reaches the channel with the
/// time it arrived, on UDPStampNow's clock, so that a reader can tell what
/// was queued before a moment without a call to look. The system may start
/// a moment later: what arrives before then carries no stamp, and once one
/// datagram came with a stamp every later one has one. Returns 0;
/// kUDPNoStamps where the system keeps no such stamps (nothing changed);
/// or another negative status.
int UDPStampArrivals(unsigned channel);

/// The time now on the clock of the arrival stamps, in nanoseconds; read
/// without a system call where the system allows. 0 where there are no stamps.
long long UDPStampNow();

/// UDPRead with a buffer, also storing in `*arrivedNs` when the datagram
/// arrived, on UDPStampNow's clock: 0 when it carries no stamp.
int UDPReadStamped(unsigned channel, void* buffer, std::size_t size, int timeoutMs,
                   unsigned* senderPort, std::uint32_t* senderAddress, long long* arrivedNs);

/// Waits at most `timeoutMs` until one of the `count` channels has a datagram
/// queued; sets ready[i] for each that has. Returns how many are ready
/// (0 when the time ran out), or a negative status.
int UDPWaitAny(const unsigned* channels, bool* ready, std::size_t count, int timeoutMs);

/// Opens an empty set of channels to wait on together. A wake costs what is
/// ready, not what is in the set. Returns 0 and sets `waitSet`, or a negative status.
int CreateUDPWaitSet(unsigned* waitSet);

/// Adds `channel` to the set; waits report it by `tag`. A channel stays open
/// while it is in a set: dispose of the set first.
/// Returns 0 or a negative status.
int UDPWaitSetAdd(unsigned waitSet, unsigned channel, std::size_t tag);

/// Waits at most `timeoutMs` (negative: for as long as it takes) until
/// channels of the set have a datagram queued, and stores the tags of at most
/// `capacity` of them in `tags`. A channel left with datagrams is reported
/// again by the next wait, after the others that were ready, so none starves.
/// Returns how many tags were stored (0 when the time ran out), or
/// kUDPInterrupted, or another negative status.
int UDPWaitSetWait(unsigned waitSet, std::size_t* tags, std::size_t capacity, int timeoutMs);

/// Closes the set; its channels stay open. Returns 0 or a negative status.
int DisposeUDPWaitSet(unsigned waitSet);

/// Raises the limit on channels and files this process may hold open as far
/// as the system lets it (the soft limit to the hard one) and returns the
/// limit, at most INT_MAX, or a negative status.
int UDPRaiseChannelLimit();

/// Looks among `count` addresses (IPv4, network byte order) for one on
/// which more than one socket of this host is bound to local `port` on that
/// very address (bindings on any address aside): another program serving
/// it beside this one, which address reuse let in. Returns 1 and stores its
/// index in `shared`, or 0 when there is none or the system keeps no list of
/// its sockets to tell (only Linux does, in /proc/net/udp).
int UDPFindSharedAddress(const std::uint32_t* addresses, std::size_t count, int port,
                         std::size_t* shared);

/// Asks for a receive queue of `bytes` on the channel; the system may grant
/// less (net.core.rmem_max). Returns 0 or a negative status.
int UDPSetReceiveBuffer(unsigned channel, int bytes);

/// Stores in `bytes` how much the channel's receive queue may hold, counted
/// as the system counts it (on Linux each datagram's bookkeeping too).
/// Returns 0 or a negative status.
int UDPReceiveBufferSize(unsigned channel, int* bytes);

/// Closes the channel and frees its port; datagrams still queued are dropped.
/// Returns 0 or a negative status.
int DisposeUDPChannel(unsigned channel);
