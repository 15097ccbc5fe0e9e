#include "datagram_take.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "udp_channel.h"

namespace {

// Real sockets on loopback: each datagram comes whole, NULs and all, with
// a NUL after it even at the largest size, and its sender; an empty queue
// is the read's status.
TEST(TakeDatagramTest, EachDatagramWholeWithANulAfterIt) {
  unsigned receiver = 0, sender = 0;
  int receivePort = 0, sendPort = 0;
  ASSERT_EQ(CreateUDPChannelBound("127.0.0.1", 0, kUDPExclusive, &receiver, &receivePort), 0);
  ASSERT_EQ(CreateUDPChannelBound("127.0.0.1", 0, kUDPExclusive, &sender, &sendPort), 0);
  std::uint32_t loopback = 0;
  ASSERT_TRUE(UDPParseAddress("127.0.0.1", &loopback));
  const std::vector<std::string> sent = {std::string("ab\0cd", 5), std::string(),
                                         std::string(kMaxDatagramSize, 'x')};
  for (const std::string& datagram : sent) {
    ASSERT_EQ(UDPWriteTo(sender, receivePort, loopback, datagram.data(), datagram.size()),
              static_cast<int>(datagram.size()));
  }
  std::vector<char> buffer(kDatagramBufferSize, '#');
  for (const std::string& datagram : sent) {
    SCOPED_TRACE(datagram.size());
    std::uint32_t from = 0;
    unsigned fromPort = 0;
    buffer.back() = '#';
    int got = TakeDatagram(receiver, buffer.data(), 5000, &from, &fromPort);
    ASSERT_EQ(got, static_cast<int>(datagram.size()));
    EXPECT_EQ(std::string(buffer.data(), got), datagram);
    EXPECT_EQ(buffer[got], '\0');
    EXPECT_EQ(from, loopback);
    EXPECT_EQ(fromPort, static_cast<unsigned>(sendPort));
  }
  std::uint32_t from = 0;
  unsigned fromPort = 0;
  EXPECT_EQ(TakeDatagram(receiver, buffer.data(), 0, &from, &fromPort), kUDPTimeout);
  DisposeUDPChannel(sender);
  DisposeUDPChannel(receiver);
}

}  // namespace
