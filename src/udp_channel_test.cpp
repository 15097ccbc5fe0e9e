// The channel layer on real loopback sockets.
#include "udp_channel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

class UdpChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreeUdpPort();
    ASSERT_EQ(CreateUDPChannelConfig(port_, nullptr, 1, nullptr, nullptr, &channel_), 0);
  }
  void TearDown() override { DisposeUDPChannel(channel_); }
  void Send(std::string_view datagram) { SendDatagram("127.0.0.5", "127.0.0.1", port_, datagram); }
  int port_ = 0;
  unsigned channel_ = 0;
};

TEST_F(UdpChannelTest, PeekGivesTheSizeAndLeavesTheDatagramQueued) {
  // All three are queued before the first read, so the steps below also check that they come out
  // in order: 3000 bytes, 0 bytes, 6 bytes.
  Send(std::string(3000, 'x'));
  Send("");
  Send("second");
  // A null buffer of size 0 asks for a peek: the result is the size of the next datagram.
  EXPECT_EQ(UDPRead(channel_, nullptr, 0, 1000, nullptr, nullptr), 3000);
  EXPECT_EQ(UDPRead(channel_, nullptr, 0, 1000, nullptr, nullptr), 3000);  // still there
  char buffer[4000];
  unsigned port = 0;
  std::uint32_t sender = 0;
  EXPECT_EQ(UDPRead(channel_, buffer, sizeof buffer, 0, &port, &sender), 3000);
  char text[INET_ADDRSTRLEN];
  in_addr from{};
  from.s_addr = sender;
  EXPECT_STREQ(inet_ntop(AF_INET, &from, text, sizeof text), "127.0.0.5");
  EXPECT_NE(port, 0u);
  // An empty datagram peeks as 0 and is taken like any other.
  EXPECT_EQ(UDPRead(channel_, nullptr, 0, 1000, nullptr, nullptr), 0);
  EXPECT_EQ(UDPRead(channel_, buffer, sizeof buffer, 0, nullptr, nullptr), 0);
  // Getting 6 here shows that the read before it removed the empty datagram; had it stayed queued,
  // this would give 0 again.
  EXPECT_EQ(UDPRead(channel_, buffer, sizeof buffer, 1000, nullptr, nullptr), 6);
  EXPECT_EQ(std::string(buffer, 6), "second");
  // With nothing queued the result is kUDPTimeout, which keeps "no datagram" apart from the 0 of
  // an empty one.
  EXPECT_EQ(UDPRead(channel_, nullptr, 0, 0, nullptr, nullptr), kUDPTimeout);
}

// Does nothing, but must be installed: the default action of SIGUSR1 would end the process instead
// of interrupting the wait.
void OnSignal(int) {}

// Signals every 20 ms for 1.5 s must not stretch a 300 ms wait: each
// interrupted wait goes on with what is left of the time.
TEST_F(UdpChannelTest, InterruptedWaitKeepsItsDeadline) {
  struct sigaction action {};
  action.sa_handler = OnSignal;  // no SA_RESTART: poll fails with EINTR
  struct sigaction previous {};
  sigaction(SIGUSR1, &action, &previous);
  // Taken before the thread starts, so the signals hit the thread that waits in UDPRead and not
  // the one sending them.
  pthread_t reader = pthread_self();
  std::atomic<bool> stop{false};
  std::thread interrupter([&] {
    for (int i = 0; i < 75 && !stop; ++i) {
      pthread_kill(reader, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  Clock::time_point start = Clock::now();
  int result = UDPRead(channel_, nullptr, 0, 300, nullptr, nullptr);
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  stop = true;
  // Join before the old handler returns: a late SIGUSR1 under the default action would kill the
  // test program.
  interrupter.join();
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(result, kUDPTimeout);
  // The lower bound allows 5 ms of slack. A wait that began its 300 ms afresh at each signal would
  // end only after the last one, near 1480 + 300 = 1780 ms, well over the upper bound of 1200.
  EXPECT_GE(elapsed.count(), 295);
  EXPECT_LT(elapsed.count(), 1200) << "the deadline moved with the signals";
}

// A read reports the whole length of a datagram it had to cut, and a
// signal with the interrupt flag raised ends a wait at once.
TEST_F(UdpChannelTest, ReadsGiveTheWholeLengthAndInterruptsEndTheWait) {
  Send(std::string(100, 'y'));
  char small[10];
  std::uint32_t sender = 0;
  EXPECT_EQ(UDPRead(channel_, small, sizeof small, 1000, nullptr, &sender), 100);
  EXPECT_EQ(sender, htonl(0x7F000005));
  // Static, so that the handler below can set it without a capture; a lambda that captures does
  // not convert to a plain function pointer.
  static volatile std::sig_atomic_t flag = 0;
  UDPSetInterruptFlag(&flag);
  struct sigaction action {};
  action.sa_handler = [](int) { flag = 1; };
  sigemptyset(&action.sa_mask);
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &before), 0);
  pthread_t reader = pthread_self();
  std::thread signaller([reader] {
    // The delay gives the main thread time to enter its wait, so the signal arrives during it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pthread_kill(reader, SIGUSR1);
  });
  Clock::time_point start = Clock::now();
  EXPECT_EQ(UDPRead(channel_, small, sizeof small, 5000, nullptr, nullptr), kUDPInterrupted);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(4)) << "the wait ran on";
  signaller.join();
  // Raised before a wait begins, the flag ends it before it starts.
  EXPECT_EQ(UDPRead(channel_, small, sizeof small, 5000, nullptr, nullptr), kUDPInterrupted);
  // The handler never clears the flag, so it is still 1 here; left registered, it would end the
  // waits of later tests too.
  UDPSetInterruptFlag(nullptr);
  flag = 0;
  sigaction(SIGUSR1, &before, nullptr);
}

TEST(UdpChannelRulesTest, WaitingOnSeveralChannelsTellsWhichAreReady) {
  int ports[3] = {FreeUdpPort(), FreeUdpPort(), FreeUdpPort()};
  unsigned channels[3];
  for (int i = 0; i < 3; ++i) ASSERT_EQ(CreateUDPChannel(ports[i], &channels[i]), 0);
  // Starts as all true, so the checks after the empty wait prove that UDPWaitAny clears the
  // entries of idle channels, not just sets those of ready ones. The return value is the number
  // ready: 0, then 1.
  bool ready[3] = {true, true, true};
  EXPECT_EQ(UDPWaitAny(channels, ready, 3, 50), 0);
  EXPECT_FALSE(ready[0] || ready[1] || ready[2]);
  SendDatagram("127.0.0.5", "127.0.0.1", ports[1], "x");
  EXPECT_EQ(UDPWaitAny(channels, ready, 3, 1000), 1);
  EXPECT_FALSE(ready[0]);
  EXPECT_TRUE(ready[1]);
  EXPECT_FALSE(ready[2]);
  for (unsigned channel : channels) DisposeUDPChannel(channel);
}

TEST(UdpChannelRulesTest, AddressesAreStrictDottedDecimal) {
  struct Case {
    std::string text;
    bool valid;
    std::uint32_t address;  // host byte order
  } cases[] = {
      {"127.0.0.2", true, 0x7F000002},
      {"255.255.255.255", true, 0xFFFFFFFF},
      {"127.1", false, 0},
      {"127.0.0.01", false, 0},
      {"192.168.1.300", false, 0},
      {"localhost", false, 0},
      {std::string("127.0.0.2\0junk", 14), false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    std::uint32_t address = 0;
    EXPECT_EQ(UDPParseAddress(c.text, &address), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(ntohl(address), c.address) << c.text;
    }
  }
  UDPAddressBuffer text;
  UDPAddressText(htonl(0x0A000001), text);
  EXPECT_STREQ(text, "10.0.0.1");
}

TEST(UdpChannelRulesTest, PortsAddressesAndExclusiveBinding) {
  unsigned channel = 0;
  // 0 and 65536 lie just outside the valid range of 1 to 65535.
  for (int port : {0, -1, 65536, 70000})
    EXPECT_EQ(CreateUDPChannel(port, &channel), kUDPBadPort) << port;
  int port = FreeUdpPort();
  ASSERT_EQ(CreateUDPChannel(port, &channel), 0);
  for (int bad : {0, 65536}) EXPECT_EQ(UDPWrite(channel, bad, "127.0.0.1", "x", 1), kUDPBadPort);
  for (const char* bad : {"localhost", "127.1", "127.0.0.01", "1.2.3.4.5", ""})
    EXPECT_EQ(UDPWrite(channel, 9, bad, "x", 1), kUDPBadAddress) << bad;
  // The sending channel shares its port with others that allow it; an
  // exclusive channel shares with nobody.
  unsigned shared = 0, exclusive = 0, again = 0;
  EXPECT_EQ(CreateUDPChannel(port, &shared), 0);
  DisposeUDPChannel(shared);
  // Both sharing channels must be gone before the exclusive one can take the port.
  DisposeUDPChannel(channel);
  ASSERT_EQ(CreateUDPChannelConfig(port, nullptr, 1, nullptr, nullptr, &exclusive), 0);
  EXPECT_EQ(CreateUDPChannel(port, &again), -EADDRINUSE);
  EXPECT_STREQ(UDPStatusText(-EADDRINUSE), "Address already in use");
  DisposeUDPChannel(exclusive);
  // A second dispose of the same channel is reported as an error, a negative errno value like the
  // failed bind above.
  EXPECT_EQ(DisposeUDPChannel(exclusive), -EBADF);
}

}  // namespace
