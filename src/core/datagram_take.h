// Taking one datagram off a channel's receive queue whole, as text: the
// read that the console, the exchange engine's transport and the tests
// share, so that a datagram too long for the frame format, or one without
// a NUL, is never read past its buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame_protocol.h"

/// Room for any datagram whole, plus the NUL that ends its text.
constexpr std::size_t kDatagramBufferSize = kMaxDatagramSize + 1;

/// Takes the next datagram off `channel`'s queue, waiting at most
/// `timeoutMs`, into `buffer` (kDatagramBufferSize bytes) NUL-terminated.
/// Returns its size, or the negative status of the read. Where given,
/// `*arrivedNs` gets its arrival stamp (UDPReadStamped), 0 when it has none.
int TakeDatagram(unsigned channel, char* buffer, int timeoutMs, std::uint32_t* sender,
                 unsigned* port, long long* arrivedNs = nullptr);
