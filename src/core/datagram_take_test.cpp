#include "datagram_take.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "udp_channel.h"

namespace {

// Two channels on loopback ports the system picks: one sends to the other.
class LoopbackPair : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CreateUDPChannelBound("127.0.0.1", 0, kUDPExclusive, &receiver, &receivePort), 0);
    ASSERT_EQ(CreateUDPChannelBound("127.0.0.1", 0, kUDPExclusive, &sender, &sendPort), 0);
    ASSERT_TRUE(UDPParseAddress("127.0.0.1", &loopback));
  }
  void TearDown() override {
    DisposeUDPChannel(sender);
    DisposeUDPChannel(receiver);
  }
  unsigned receiver = 0, sender = 0;
  int receivePort = 0, sendPort = 0;
  std::uint32_t loopback = 0;
};

// Real sockets on loopback: each datagram comes whole, NULs and all, with
// a NUL after it even at the largest size, and its sender; an empty queue
// is the read's status.
TEST_F(LoopbackPair, EachDatagramWholeWithANulAfterIt) {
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
}

// A batch takes what is queued without waiting, at most what it is asked
// for, each datagram whole with a NUL after it, the largest too, and its
// sender; it tells when it found the queue empty, and hands out nothing
// twice. A bad handle is the read's status.
TEST_F(LoopbackPair, ABatchTakesWhatIsQueuedEachWholeOnce) {
  const std::vector<std::string> sent = {"one", std::string("t\0o", 3), std::string(),
                                         std::string(kMaxDatagramSize, 'x'), "five"};
  for (const std::string& datagram : sent)
    ASSERT_EQ(UDPWriteTo(sender, receivePort, loopback, datagram.data(), datagram.size()),
              static_cast<int>(datagram.size()));
  DatagramBatch batch(4);
  std::vector<std::string> taken;
  struct Read {
    std::size_t most;
    int got;
    bool drained;
  };
  // The room caps the first read, the second takes what it asks for, the third finds the end.
  for (Read read : {Read{9, 4, false}, Read{1, 1, false}, Read{4, 0, true}}) {
    SCOPED_TRACE(read.most);
    ASSERT_EQ(batch.TakeFrom(receiver, read.most), read.got);
    EXPECT_EQ(batch.Drained(), read.drained);
    const char* text = nullptr;
    int size = -1;
    std::uint32_t from = 0;
    unsigned fromPort = 0;
    while (batch.Next(&text, &size, &from, &fromPort)) {
      EXPECT_EQ(text[size], '\0');
      EXPECT_EQ(from, loopback);
      EXPECT_EQ(fromPort, static_cast<unsigned>(sendPort));
      taken.emplace_back(text, static_cast<std::size_t>(size));
    }
    EXPECT_FALSE(batch.Left());
  }
  EXPECT_EQ(taken, sent);
  EXPECT_LT(batch.TakeFrom(static_cast<unsigned>(-1), 4), 0) << "a handle of no channel";
}

}  // namespace
