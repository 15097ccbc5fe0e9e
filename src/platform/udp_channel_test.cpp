// The channel layer on real loopback sockets.
#include "udp_channel.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include "windows/wake_waits.h"
#else
#include <pthread.h>
#include <signal.h>
#endif

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// An IPv4 address in network byte order from its value (0x7F000001 for
// 127.0.0.1), worked out byte by byte.
std::uint32_t FromHost(std::uint32_t value) {
  unsigned char bytes[4] = {static_cast<unsigned char>(value >> 24),
                            static_cast<unsigned char>(value >> 16),
                            static_cast<unsigned char>(value >> 8),
                            static_cast<unsigned char>(value)};
  std::uint32_t address;
  std::memcpy(&address, bytes, sizeof address);
  return address;
}

// The tests' sender: an address of its own, except under Wine, which binds
// such an address as the any address, so that datagrams leave from 127.0.0.1.
const char* SenderText() { return UnderWine() ? "127.0.0.1" : "127.0.0.5"; }
std::uint32_t SenderAddress() { return FromHost(UnderWine() ? 0x7F000001 : 0x7F000005); }

class UdpChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreeUdpPort();
    ASSERT_EQ(CreateUDPChannelConfig(port_, nullptr, 1, nullptr, nullptr, &channel_), 0);
  }
  void TearDown() override { DisposeUDPChannel(channel_); }
  void Send(std::string_view datagram) { SendDatagram(SenderText(), "127.0.0.1", port_, datagram); }
  int port_ = 0;
  unsigned channel_ = 0;
};

TEST_F(UdpChannelTest, PeekGivesTheSizeAndLeavesTheDatagramQueued) {
  Send(std::string(3000, 'x'));
  Send("");
  Send("second");
  EXPECT_EQ(UDPRead(channel_, nullptr, 0, 1000, nullptr, nullptr), 3000);
  EXPECT_EQ(UDPRead(channel_, nullptr, 0, 1000, nullptr, nullptr), 3000);  // still there
  char buffer[4000];
  unsigned port = 0;
  std::uint32_t sender = 0;
  EXPECT_EQ(UDPRead(channel_, buffer, sizeof buffer, 0, &port, &sender), 3000);
  EXPECT_EQ(sender, SenderAddress());
  EXPECT_NE(port, 0u);
  // An empty datagram peeks as 0 and is taken like any other.
  EXPECT_EQ(UDPRead(channel_, nullptr, 0, 1000, nullptr, nullptr), 0);
  EXPECT_EQ(UDPRead(channel_, buffer, sizeof buffer, 0, nullptr, nullptr), 0);
  EXPECT_EQ(UDPRead(channel_, buffer, sizeof buffer, 1000, nullptr, nullptr), 6);
  EXPECT_EQ(std::string(buffer, 6), "second");
  EXPECT_EQ(UDPRead(channel_, nullptr, 0, 0, nullptr, nullptr), kUDPTimeout);
}

// Arrival stamps: a datagram that came before a reading of the stamps'
// clock carries an earlier stamp than it, one sent after the reading a
// later one, each with its text and sender. Windows keeps none: it says so.
TEST_F(UdpChannelTest, ArrivalStampsTellWhatCameBeforeAMoment) {
  int stamping = UDPStampArrivals(channel_);
#ifdef _WIN32
  EXPECT_EQ(stamping, kUDPNoStamps);
  EXPECT_STREQ(UDPStatusText(kUDPNoStamps), "the system stamps no arrivals");
  return;
#endif
  // qemu's user mode passes no SO_TIMESTAMPING on; the console then reads
  // the queue before each send, which every other test covers there.
  if (stamping != 0 && !ProgramLauncher().empty())
    GTEST_SKIP() << ProgramLauncher() << " takes no arrival stamps: " << UDPStatusText(stamping);
  ASSERT_EQ(stamping, 0);
  EXPECT_EQ(UDPStampArrivals(kUDPBadChannel), kUDPBadChannel);
  // The system may start stamping a moment later: what came before then has
  // no stamp. Bounded: it starts within a few datagrams' time.
  long long stamped = 0;
  for (int i = 0; i < 100000 && stamped == 0; ++i) {
    char probe[8];
    Send("probe");
    ASSERT_EQ(UDPReadStamped(channel_, probe, sizeof probe, 5000, nullptr, nullptr, &stamped), 5);
  }
  ASSERT_NE(stamped, 0) << "no datagram came with a stamp";
  Send("before");
  ASSERT_TRUE(WaitReceiveQueued(port_, std::chrono::seconds(5)));
  long long mark = UDPStampNow();
  ASSERT_GT(mark, 0);
  Send("after");
  struct Case {
    const char* text;
    bool beforeMark;
  } cases[] = {{"before", true}, {"after", false}};
  for (const Case& c : cases) {
    char buffer[32] = {};
    long long arrived = 0;
    std::uint32_t sender = 0;
    int got = UDPReadStamped(channel_, buffer, sizeof buffer, 5000, nullptr, &sender, &arrived);
    ASSERT_EQ(got, static_cast<int>(std::strlen(c.text))) << c.text;
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(got)), c.text);
    EXPECT_EQ(sender, SenderAddress());
    EXPECT_NE(arrived, 0) << c.text;
    EXPECT_EQ(arrived < mark, c.beforeMark) << c.text;
  }
}

#ifndef _WIN32

void OnSignal(int) {}

// Signals every 20 ms for as long as a 300 ms wait lasts must not stretch
// it: each interrupted wait goes on with what is left of the time. A wait
// that began again with all of it would last as long as the signals came,
// here up to a minute.
TEST_F(UdpChannelTest, InterruptedWaitKeepsItsDeadline) {
  struct sigaction action {};
  action.sa_handler = OnSignal;  // no SA_RESTART: poll fails with EINTR
  struct sigaction previous {};
  sigaction(SIGUSR1, &action, &previous);
  pthread_t reader = pthread_self();
  std::atomic<bool> stop{false};
  std::thread interrupter([&] {
    Clock::time_point giveUp = Clock::now() + std::chrono::minutes(1);
    while (!stop && Clock::now() < giveUp) {
      pthread_kill(reader, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  Clock::time_point start = Clock::now();
  int result = UDPRead(channel_, nullptr, 0, 300, nullptr, nullptr);
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  stop = true;
  interrupter.join();
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(result, kUDPTimeout);
  EXPECT_GE(elapsed.count(), 295);
  EXPECT_LT(elapsed.count(), 30000) << "the deadline moved with the signals";
}
#endif

// A read reports the whole length of a datagram it had to cut, and an
// interrupt with the interrupt flag raised (a signal; on Windows the stop
// request's handler, from its own thread) ends a wait at once.
TEST_F(UdpChannelTest, ReadsGiveTheWholeLengthAndInterruptsEndTheWait) {
  Send(std::string(100, 'y'));
  char small[10];
  std::uint32_t sender = 0;
  EXPECT_EQ(UDPRead(channel_, small, sizeof small, 1000, nullptr, &sender), 100);
  EXPECT_EQ(sender, SenderAddress());
  // The cut datagram was taken off the queue with the read.
  EXPECT_EQ(UDPRead(channel_, nullptr, 0, 0, nullptr, nullptr), kUDPTimeout);
  static volatile std::sig_atomic_t flag = 0;
#ifdef _WIN32
  // As the console's control handler does, from its own thread.
  UDPSetInterruptFlag(&flag);
  std::thread signaller([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    flag = 1;
    WakeUDPWaits();
  });
#else
  UDPSetInterruptFlag(&flag);
  struct sigaction action {};
  action.sa_handler = [](int) { flag = 1; };
  sigemptyset(&action.sa_mask);
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &before), 0);
  pthread_t reader = pthread_self();
  std::thread signaller([reader] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pthread_kill(reader, SIGUSR1);
  });
#endif
  Clock::time_point start = Clock::now();
  EXPECT_EQ(UDPRead(channel_, small, sizeof small, 5000, nullptr, nullptr), kUDPInterrupted);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(4)) << "the wait ran on";
  signaller.join();
  // Raised before a wait begins, the flag ends it before it starts.
  EXPECT_EQ(UDPRead(channel_, small, sizeof small, 5000, nullptr, nullptr), kUDPInterrupted);
  UDPSetInterruptFlag(nullptr);
  flag = 0;
#ifndef _WIN32
  sigaction(SIGUSR1, &before, nullptr);
#endif
}

TEST(UdpChannelRulesTest, WaitingOnSeveralChannelsTellsWhichAreReady) {
  int ports[3] = {FreeUdpPort(), FreeUdpPort(), FreeUdpPort()};
  unsigned channels[3];
  for (int i = 0; i < 3; ++i) ASSERT_EQ(CreateUDPChannel(ports[i], &channels[i]), 0);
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

#ifdef _WIN32
// A stop whose wake-up came after the flag was looked at but before the
// wait began (here: sent before the wait, the flag raised) ends the wait
// at once, in UDPRead and in a wait set; a wake-up with the flag down
// does not end a wait early.
TEST_F(UdpChannelTest, AnInterruptJustBeforeAWaitEndsIt) {
  static volatile std::sig_atomic_t flag = 0;
  UDPSetInterruptFlag(&flag);
  unsigned waitSet = 0;
  ASSERT_EQ(CreateUDPWaitSet(&waitSet), 0);
  ASSERT_EQ(UDPWaitSetAdd(waitSet, channel_, 7), 0);
  std::size_t tag = 0;
  const std::function<int(int)> waits[] = {
      [&](int ms) { return UDPRead(channel_, nullptr, 0, ms, nullptr, nullptr); },
      [&](int ms) { return UDPWaitSetWait(waitSet, &tag, 1, ms); },
  };
  for (const auto& wait : waits) {
    flag = 0;
    WakeUDPWaits();  // a stale wake-up: the wait must still last its time
    Clock::time_point start = Clock::now();
    int got = wait(300);
    EXPECT_TRUE(got == kUDPTimeout || got == 0) << got;  // the time ran out
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(290));
    std::thread stopper([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      flag = 2;
      WakeUDPWaits();
    });
    start = Clock::now();
    EXPECT_EQ(wait(3000), kUDPInterrupted);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2)) << "the interrupt was lost";
    stopper.join();
  }
  flag = 0;
  Send("x");
  EXPECT_EQ(UDPWaitSetWait(waitSet, &tag, 1, 1000), 1);
  EXPECT_EQ(tag, 7u);
  DisposeUDPWaitSet(waitSet);
  UDPSetInterruptFlag(nullptr);
}

#else
// An interrupt that comes after the flag was looked at but before the
// wait began (here: a SIGINT held pending until then) ends the wait at
// once, in UDPRead and in a wait set, instead of being lost until the
// wait runs out.
TEST_F(UdpChannelTest, AnInterruptJustBeforeAWaitEndsIt) {
  static volatile std::sig_atomic_t flag = 0;
  struct sigaction action {};
  action.sa_handler = [](int signal) { flag = signal; };
  sigemptyset(&action.sa_mask);
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGINT, &action, &before), 0);
  UDPSetInterruptFlag(&flag);
  unsigned waitSet = 0;
  ASSERT_EQ(CreateUDPWaitSet(&waitSet), 0);
  ASSERT_EQ(UDPWaitSetAdd(waitSet, channel_, 7), 0);
  std::size_t tag = 0;
  const std::function<int()> waits[] = {
      [&] { return UDPRead(channel_, nullptr, 0, 3000, nullptr, nullptr); },
      [&] { return UDPWaitSetWait(waitSet, &tag, 1, 3000); },
  };
  for (const auto& wait : waits) {
    flag = 0;
    sigset_t interrupt, mask;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_BLOCK, &interrupt, &mask);
    pthread_kill(pthread_self(), SIGINT);
    EXPECT_EQ(flag, 0);  // held, not yet handled
    Clock::time_point start = Clock::now();
    EXPECT_EQ(wait(), kUDPInterrupted);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2)) << "the interrupt was lost";
    EXPECT_EQ(flag, SIGINT);
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  }
  // A datagram already queued is still reported while the flag is down.
  flag = 0;
  Send("x");
  EXPECT_EQ(UDPWaitSetWait(waitSet, &tag, 1, 1000), 1);
  EXPECT_EQ(tag, 7u);
  DisposeUDPWaitSet(waitSet);
  UDPSetInterruptFlag(nullptr);
  sigaction(SIGINT, &before, nullptr);
}
#endif

// Channels on ports the system picks, each in one wait set under a tag.
class UdpWaitSetTest : public ::testing::Test {
 protected:
  void Open(std::size_t count) {
    ASSERT_EQ(CreateUDPWaitSet(&waitSet_), 0);
    for (std::size_t i = 0; i < count; ++i) {
      unsigned channel = 0;
      int port = 0;
      ASSERT_EQ(CreateUDPChannelBound("127.0.0.1", 0, 1, &channel, &port), 0);
      ASSERT_NE(port, 0);
      // Tags that are not the positions, so that one is never taken for the other.
      ASSERT_EQ(UDPWaitSetAdd(waitSet_, channel, Tag(i)), 0);
      channels_.push_back(channel);
      ports_.push_back(port);
    }
  }
  void TearDown() override {
    DisposeUDPWaitSet(waitSet_);
    for (unsigned channel : channels_) DisposeUDPChannel(channel);
  }
  static std::size_t Tag(std::size_t i) { return 1000000 + i * 3; }
  void Send(std::size_t i) { SendDatagram("127.0.0.5", "127.0.0.1", ports_[i], "frame"); }
  void Take(std::size_t i) {
    char buffer[16];
    ASSERT_EQ(UDPRead(channels_[i], buffer, sizeof buffer, 0, nullptr, nullptr), 5);
  }
  std::set<std::size_t> Wait(std::size_t capacity, int timeoutMs) {
    std::vector<std::size_t> tags(capacity + 1, 0);
    int got = UDPWaitSetWait(waitSet_, tags.data(), capacity, timeoutMs);
    EXPECT_GE(got, 0) << UDPStatusText(got);
    return std::set<std::size_t>(tags.begin(), tags.begin() + (got > 0 ? got : 0));
  }
  unsigned waitSet_ = 0;
  std::vector<unsigned> channels_;
  std::vector<int> ports_;
};

// More channels than the usual first limit of 1,024 open files: only the
// ready ones are reported, and one left unread is reported again.
TEST_F(UdpWaitSetTest, ReportsTheReadyChannelsAmongThousands) {
  constexpr std::size_t kChannels = 3000;
  int limit = UDPRaiseChannelLimit();
  if (limit < static_cast<int>(kChannels) + 100) GTEST_SKIP() << "open-file limit " << limit;
  Open(kChannels);
  // With nothing ready the wait lasts its time (but for the timer tick by
  // which Windows may end a wait early) rather than returning at once.
  Clock::time_point start = Clock::now();
  EXPECT_EQ(Wait(16, 300), std::set<std::size_t>{});
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(250));
  for (std::size_t i : {5, 1234, 2999}) Send(i);
  EXPECT_EQ(Wait(16, 1000), (std::set<std::size_t>{Tag(5), Tag(1234), Tag(2999)}));
  Take(1234);
  EXPECT_EQ(Wait(16, 0), (std::set<std::size_t>{Tag(5), Tag(2999)}));
  Take(5);
  Take(2999);
  EXPECT_EQ(Wait(16, 0), std::set<std::size_t>{});
}

// With more channels ready than one wait takes, the next waits report the
// others first: a busy channel never starves the rest.
TEST_F(UdpWaitSetTest, NoReadyChannelStarves) {
  Open(5);
  for (std::size_t i = 0; i < 5; ++i) Send(i);
  std::set<std::size_t> first = Wait(2, 1000), second = Wait(2, 1000), third = Wait(2, 1000);
  EXPECT_EQ(first.size(), 2u);
  EXPECT_EQ(second.size(), 2u);
  std::set<std::size_t> seen = first;
  seen.insert(second.begin(), second.end());
  EXPECT_EQ(seen.size(), 4u) << "the second wait repeated the first";
  seen.insert(third.begin(), third.end());
  EXPECT_EQ(seen.size(), 5u);
}

TEST_F(UdpWaitSetTest, BadHandlesAndSizesAreRefused) {
  Open(1);
  std::size_t tag = 0;
  EXPECT_EQ(UDPWaitSetWait(waitSet_, &tag, 0, 0), -EINVAL);
  EXPECT_LT(UDPWaitSetAdd(waitSet_, 0xFFFFFFFFu, 1), 0);
  unsigned closed = 0;
  ASSERT_EQ(CreateUDPWaitSet(&closed), 0);
  ASSERT_EQ(DisposeUDPWaitSet(closed), 0);
  EXPECT_LT(UDPWaitSetWait(closed, &tag, 1, 0), 0);
}

TEST(UdpChannelRulesTest, ChannelsOnPortsTheSystemPicks) {
  unsigned first = 0, second = 0, sender = 0;
  int port = 0, again = 0;
  ASSERT_EQ(CreateUDPChannelBound("127.0.0.1", 0, 1, &first, &port), 0);
  EXPECT_GT(port, 0);
  // Exclusive: a second channel on that port is refused.
  EXPECT_EQ(CreateUDPChannelBound("127.0.0.1", port, 0, &second, &again), -EADDRINUSE);
  for (const char* bad : {"127.1", "localhost", ""})
    EXPECT_EQ(CreateUDPChannelBound(bad, 0, 0, &second, &again), kUDPBadAddress) << bad;
  for (int bad : {-1, 65536})
    EXPECT_EQ(CreateUDPChannelBound(nullptr, bad, 0, &second, &again), kUDPBadPort) << bad;
  // UDPWriteTo sends to a parsed address.
  ASSERT_EQ(CreateUDPChannelBound(nullptr, 0, 0, &sender, nullptr), 0);
  std::uint32_t loopback = 0;
  ASSERT_TRUE(UDPParseAddress("127.0.0.1", &loopback));
  EXPECT_EQ(UDPWriteTo(sender, port, loopback, "hello", 5), 5);
  EXPECT_EQ(UDPWriteTo(sender, 0, loopback, "hello", 5), kUDPBadPort);
  char buffer[16];
  EXPECT_EQ(UDPRead(first, buffer, sizeof buffer, 1000, nullptr, nullptr), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  DisposeUDPChannel(sender);
  DisposeUDPChannel(first);
}

TEST(UdpChannelRulesTest, AddressesAreStrictDottedDecimal) {
  struct Case {
    std::string text;
    bool valid;
    std::uint32_t address;  // host byte order
  } cases[] = {
      {"127.0.0.2", true, 0x7F000002},
      {"255.255.255.255", true, 0xFFFFFFFF},
      {"0.0.0.0", true, 0},
      {"10.200.30.4", true, 0x0AC81E04},
      {"127.1", false, 0},
      {"127.0.0.01", false, 0},
      {"01.2.3.4", false, 0},
      {"192.168.1.300", false, 0},
      {"1234.0.0.1", false, 0},
      {"1.2.3.4.5", false, 0},
      {"1.2.3.", false, 0},
      {".1.2.3", false, 0},
      {"1..2.3", false, 0},
      {" 1.2.3.4", false, 0},
      {"1.2.3.4 ", false, 0},
      {"+1.2.3.4", false, 0},
      {"1.2.3.-4", false, 0},
      {"0x7f.0.0.1", false, 0},
      {"localhost", false, 0},
      {std::string("127.0.0.2\0junk", 14), false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    std::uint32_t address = 0;
    EXPECT_EQ(UDPParseAddress(c.text, &address), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(address, FromHost(c.address)) << c.text;
    }
  }
  const std::pair<std::uint32_t, const char*> texts[] = {
      {0x0A000001, "10.0.0.1"}, {0, "0.0.0.0"}, {0xFFFFFFFF, "255.255.255.255"},
      {0xC0A86414, "192.168.100.20"}, {0x01090A63, "1.9.10.99"}, {0x64000AC8, "100.0.10.200"},
      {0x0A6405FA, "10.100.5.250"}};
  for (const auto& [address, expected] : texts) {
    UDPAddressBuffer text;
    UDPAddressText(FromHost(address), text);
    EXPECT_STREQ(text, expected);
  }
}

TEST(UdpChannelRulesTest, AddressesCountOnAcrossTheirBytes) {
  struct Case {
    std::uint32_t from;  // host byte order
    std::uint32_t count;
    bool fits;
    std::uint32_t next;  // host byte order
  } cases[] = {
      {0x7F000001, 0, true, 0x7F000001},          {0x7F000001, 11, true, 0x7F00000C},
      {0x0A0000FF, 1, true, 0x0A000100},          {0x0AFFFFFF, 2, true, 0x0B000001},
      {0xFFFFFFFA, 5, true, 0xFFFFFFFF},          {0xFFFFFFFA, 6, false, 0},
      {0xFFFFFFFF, 1, false, 0},                  {0, 0xFFFFFFFF, true, 0xFFFFFFFF},
      {1, 0xFFFFFFFF, false, 0},
  };
  for (const Case& c : cases) {
    std::uint32_t next = 0;
    EXPECT_EQ(UDPAddressAfter(FromHost(c.from), c.count, &next), c.fits)
        << std::hex << c.from << " + " << c.count;
    if (c.fits) {
      EXPECT_EQ(next, FromHost(c.next)) << std::hex << c.from << " + " << c.count;
    }
  }
}

TEST(UdpChannelRulesTest, PortsAddressesAndExclusiveBinding) {
  unsigned channel = 0;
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
  DisposeUDPChannel(channel);
  ASSERT_EQ(CreateUDPChannelConfig(port, nullptr, 1, nullptr, nullptr, &exclusive), 0);
  EXPECT_EQ(CreateUDPChannel(port, &again), -EADDRINUSE);
  EXPECT_STREQ(UDPStatusText(-EADDRINUSE), "Address already in use");
  DisposeUDPChannel(exclusive);
  EXPECT_EQ(DisposeUDPChannel(exclusive), -EBADF);
}

TEST(UdpChannelRulesTest, AnAddressServedTwiceIsFoundAndAnyAddressIsNot) {
  SKIP_UNDER_WINE_FOR_LOOPBACK();
  if (!std::ifstream("/proc/net/udp"))
    GTEST_SKIP() << "no /proc/net/udp: this system does not list its sockets to tell by";
  std::uint32_t one = 0, two = 0, three = 0;
  ASSERT_TRUE(UDPParseAddress("127.0.0.1", &one));
  ASSERT_TRUE(UDPParseAddress("127.0.0.2", &two));
  ASSERT_TRUE(UDPParseAddress("127.0.0.3", &three));
  const std::uint32_t addresses[] = {one, two, three};
  unsigned wildcard = 0, first = 0, second = 0, beside = 0;
  int port = 0;
  ASSERT_EQ(CreateUDPChannelBound(nullptr, 0, 0, &wildcard, &port), 0);
  ASSERT_EQ(CreateUDPChannelBound("127.0.0.2", port, 0, &first, nullptr), 0);
  ASSERT_EQ(CreateUDPChannelBound("127.0.0.3", port, 0, &beside, nullptr), 0);
  std::size_t shared = 99;
  // A socket on any address and one on each address share nothing.
  EXPECT_EQ(UDPFindSharedAddress(addresses, 3, port, &shared), 0);
  ASSERT_EQ(CreateUDPChannelBound("127.0.0.2", port, 0, &second, nullptr), 0);
  EXPECT_EQ(UDPFindSharedAddress(addresses, 3, port, &shared), 1);
  EXPECT_EQ(shared, 1u);
  EXPECT_EQ(UDPFindSharedAddress(addresses, 1, port, &shared), 0);  // 127.0.0.1 only
  EXPECT_EQ(UDPFindSharedAddress(addresses, 3, port == 65535 ? 1 : port + 1, &shared), 0);
  for (unsigned channel : {wildcard, first, second, beside}) DisposeUDPChannel(channel);
}

}  // namespace
