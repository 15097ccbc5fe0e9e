// Taking one datagram off a channel's receive queue whole, as text: the
// read that the console, the exchange engine's transport and the tests
// share, so that a datagram too long for the frame format, or one without
// a NUL, is never read past its buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "frame_protocol.h"
#include "udp_channel.h"

/// Room for any datagram whole, plus the NUL that ends its text.
constexpr std::size_t kDatagramBufferSize = kMaxDatagramSize + 1;

/// Takes the next datagram off `channel`'s queue, waiting at most
/// `timeoutMs`, into `buffer` (kDatagramBufferSize bytes) NUL-terminated.
/// Returns its size, or the negative status of the read. Where given,
/// `*arrivedNs` gets its arrival stamp (UDPReadStamped), 0 when it has none.
int TakeDatagram(unsigned channel, char* buffer, int timeoutMs, std::uint32_t* sender,
                 unsigned* port, long long* arrivedNs = nullptr);

/// Datagrams taken off a channel's queue together (UDPReadQueued), each
/// whole as text, NUL-terminated, handed out one at a time.
class DatagramBatch {
 public:
  /// Room for `room` datagrams whole.
  explicit DatagramBatch(std::size_t room);
  ~DatagramBatch();
  DatagramBatch(const DatagramBatch&) = delete;
  DatagramBatch& operator=(const DatagramBatch&) = delete;

  /// Takes at most `most` (and the room) of the datagrams queued on
  /// `channel`, without waiting, in place of what was left. Returns how
  /// many, 0 when none was queued, or the negative status of the read.
  int TakeFrom(unsigned channel, std::size_t most);
  /// Hands out the next datagram taken: false when none is left. Its text
  /// lasts until the next TakeFrom.
  bool Next(const char** text, int* size, std::uint32_t* sender, unsigned* port);
  /// True while a datagram taken is not handed out yet.
  bool Left() const { return next_ < taken_; }
  /// True when the last TakeFrom found fewer than it asked for: the queue
  /// held no more then.
  bool Drained() const { return drained_; }
  /// Forgets what is left.
  void Clear();

 private:
  char* buffers_;  // in pages of their own, taken as datagrams fill them
  std::vector<UDPQueuedDatagram> slots_;
  std::size_t taken_ = 0;
  std::size_t next_ = 0;
  bool drained_ = false;
};
