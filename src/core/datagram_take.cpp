#include "datagram_take.h"

#include <algorithm>

#include "page_memory.h"
#include "udp_channel.h"

int TakeDatagram(unsigned channel, char* buffer, int timeoutMs, std::uint32_t* sender,
                 unsigned* port, long long* arrivedNs) {
  int got = UDPReadStamped(channel, buffer, kMaxDatagramSize, timeoutMs > 0 ? timeoutMs : 0, port,
                           sender, arrivedNs);
  if (got < 0) return got;
  // The read gives a cut datagram's whole length; what the buffer holds is what counts.
  if (got > static_cast<int>(kMaxDatagramSize)) got = static_cast<int>(kMaxDatagramSize);
  buffer[got] = '\0';
  return got;
}

// The buffers are pages of their own, never written but by the reads: a
// batch of short replies costs a page each, not the room for the longest.
DatagramBatch::DatagramBatch(std::size_t room)
    : buffers_(static_cast<char*>(TakePages(room * kDatagramBufferSize))), slots_(room) {
  for (std::size_t i = 0; i < room; ++i) {
    slots_[i].buffer = buffers_ + i * kDatagramBufferSize;
    slots_[i].size = kMaxDatagramSize;
  }
}

DatagramBatch::~DatagramBatch() { GivePages(buffers_, slots_.size() * kDatagramBufferSize); }

int DatagramBatch::TakeFrom(unsigned channel, std::size_t most) {
  Clear();
  std::size_t asked = std::min(most, slots_.size());
  int got = UDPReadQueued(channel, slots_.data(), asked);
  if (got < 0) return got;
  taken_ = static_cast<std::size_t>(got);
  drained_ = taken_ < asked;
  return got;
}

bool DatagramBatch::Next(const char** text, int* size, std::uint32_t* sender, unsigned* port) {
  if (next_ >= taken_) return false;
  UDPQueuedDatagram& slot = slots_[next_++];
  // A cut datagram's whole length came with it; what the buffer holds is what counts.
  int held = std::min(slot.length, static_cast<int>(kMaxDatagramSize));
  char* buffer = static_cast<char*>(slot.buffer);
  buffer[held] = '\0';
  *text = buffer;
  *size = held;
  *sender = slot.senderAddress;
  *port = slot.senderPort;
  return true;
}

void DatagramBatch::Clear() {
  taken_ = 0;
  next_ = 0;
  drained_ = false;
}
