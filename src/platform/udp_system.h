// What each system's UDP channels and the checks common to all systems
// give each other.
#pragma once

#include <cstddef>
#include <cstdint>

struct UDPQueuedDatagram;

/// Binds a new channel to `localAddress` (IPv4, network byte order; 0: any
/// address) and `port` (0: one the system picks, stored in `boundPort`
/// where given), sharing the port with other sockets that allow it when
/// `reuse`, else holding it alone. Returns 0 and sets `channel`, or a
/// negative status.
int OpenBoundChannel(int port, std::uint32_t localAddress, bool reuse, unsigned* channel,
                     int* boundPort);

/// True for a port that a channel can be bound to or a datagram sent to:
/// 1 to 65535.
bool PortInRange(int port);

/// UDPReadQueued a datagram at a time, where the system reads no batches.
int ReadQueuedEach(unsigned channel, UDPQueuedDatagram* datagrams, std::size_t count);
