// The UDP layer's checks of ports, addresses and arguments, the same on
// every system, in front of the system's own channels.
#include <cerrno>

#include "udp_channel.h"
#include "udp_system.h"

// Turns the public calls' text addresses and exclusive flags into the binary address and sharing
// flag that OpenBoundChannel takes, and text writes into UDPWriteTo. Ports are checked before
// addresses, so a call with both wrong reports kUDPBadPort. ReadQueuedEach stands apart: it builds
// a batch read from single UDPRead calls.
bool PortInRange(int port) { return port >= 1 && port <= kUDPMaxPort; }

namespace {

// Null is any address.
int ParseLocal(const char* localAddress, std::uint32_t* address) {
  *address = 0;
  // A failed parse leaves 0 in `address`, which means any address, so callers must stop on the
  // status.
  if (localAddress != nullptr && !UDPParseAddress(localAddress, address)) return kUDPBadAddress;
  return 0;
}

}  // namespace

int CreateUDPChannel(int port, unsigned* channel) {
  if (!PortInRange(port)) return kUDPBadPort;
  return OpenBoundChannel(port, 0, true, channel, nullptr);
}

int CreateUDPChannelConfig(int port, const char* localAddress, int exclusive, void* callback,
                           void* callbackData, unsigned* channel) {
  if (callback != nullptr || callbackData != nullptr) return -EINVAL;
  if (!PortInRange(port)) return kUDPBadPort;
  std::uint32_t local = 0;
  if (int status = ParseLocal(localAddress, &local); status != 0) return status;
  // The flag is inverted: the fourth-from-last meaning here is "may share", so kUDPExclusive (1)
  // passes false.
  return OpenBoundChannel(port, local, exclusive == 0, channel, nullptr);
}

int CreateUDPChannelBound(const char* localAddress, int port, int exclusive, unsigned* channel,
                          int* boundPort) {
  // Only here may the port be 0, for one the system picks.
  if (port != 0 && !PortInRange(port)) return kUDPBadPort;
  std::uint32_t local = 0;
  if (int status = ParseLocal(localAddress, &local); status != 0) return status;
  return OpenBoundChannel(port, local, exclusive == 0, channel, boundPort);
}

int UDPWrite(unsigned channel, int port, const char* address, const void* data, std::size_t size) {
  if (!PortInRange(port)) return kUDPBadPort;
  std::uint32_t peer = 0;
  // Null is refused, unlike in ParseLocal: a write needs a destination.
  if (address == nullptr || !UDPParseAddress(address, &peer)) return kUDPBadAddress;
  return UDPWriteTo(channel, port, peer, data, size);
}

int ReadQueuedEach(unsigned channel, UDPQueuedDatagram* datagrams, std::size_t count) {
  for (std::size_t taken = 0; taken < count; ++taken) {
    UDPQueuedDatagram& datagram = datagrams[taken];
    // Each buffer must be non-null: with null, UDPRead only peeks, and one datagram would be
    // counted repeatedly.
    int got = UDPRead(channel, datagram.buffer, datagram.size, 0, &datagram.senderPort,
                      &datagram.senderAddress);
    // Tested before the general failure, since kUDPTimeout is negative too: an empty queue at the
    // start must give 0.
    if (got == kUDPTimeout) return static_cast<int>(taken);
    // A failure after a datagram was taken is the next call's to report.
    if (got < 0) return taken == 0 ? got : static_cast<int>(taken);
    datagram.length = got;
  }
  return static_cast<int>(count);
}
