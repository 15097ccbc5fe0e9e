#include "datagram_take.h"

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
