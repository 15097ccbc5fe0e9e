// Load and fault tests of the real console against a fake device: many
// exchanges, floods from strangers, replies out of order, large device
// lists, and a reader that goes away. Each fails on any lost, misattributed
// or duplicated reply.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "device_side.h"
#include "test_support.h"
#include "udp_channel.h"

namespace {

using namespace console_text;
using std::chrono::seconds;

// The reply a counting device gives to its `index`-th frame.
std::string CountingReply(std::string_view datagram, int index) {
  FrameView frame;
  if (ParseFrame(datagram, &frame) != FrameStatus::kGood) return "";
  return BuildReply(frame.letter, std::to_string(index));
}

class ConsoleLoadTest : public ConsoleDeviceTest {
 protected:
  /// What each command printed between its prompt and the next: its
  /// warning lines and its reply.
  struct Exchange {
    std::vector<std::string> warnings;
    std::string reply;
  };
  std::vector<Exchange> Exchanges(const std::string& output) const {
    std::vector<Exchange> exchanges;
    std::string head = UpToPrompt();
    EXPECT_EQ(output.compare(0, head.size(), head), 0) << "start-up text";
    const std::string prompt = kPrompt;
    std::size_t at = head.size();
    for (;;) {
      std::size_t next = output.find(prompt, at);
      if (next == std::string::npos) break;
      Exchange exchange;
      std::string segment = output.substr(at, next - at);
      std::size_t line = 0;
      while (line < segment.size()) {
        std::size_t end = segment.find("\r\n", line);
        if (end == std::string::npos) end = segment.size();
        std::string text = segment.substr(line, end - line);
        if (text.rfind("WARNING:", 0) == 0) {
          exchange.warnings.push_back(text);
        } else {
          exchange.reply = text;
        }
        line = end + 2;
      }
      exchanges.push_back(exchange);
      at = next + prompt.size();
    }
    return exchanges;
  }
};

TEST_F(ConsoleLoadTest, HundredThousandExchangesLoseNothing) {
  // Wine's sockets cost about a millisecond an exchange: a tenth of the
  // count there keeps within the limit.
  const int kCount = UnderWine() ? 10000 : 100000;
  StartDevice([](FakeDevice& device, std::string_view datagram, int index) {
    device.Send(CountingReply(datagram, index));
  });
  std::string input = "dev\n", expected = UpToPrompt();
  for (int i = 0; i < kCount; ++i) {
    input += "C\n";
    expected += std::to_string(i) + "\r\n" + kPrompt;
  }
  RunResult run = RunProgram(ConsolePath(), dir_.path(), input, seconds(100));
  ASSERT_TRUE(run.exit.exited);
  EXPECT_EQ(run.exit.status, 0);
  // One comparison of the whole output: any reply lost, repeated or out of
  // place shows as a difference.
  EXPECT_TRUE(run.output == expected + "\r\n")
      << "output differs, " << run.output.size() << " bytes against " << expected.size() + 2;
  std::vector<std::string> frames = device_->frames();
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(frames[i][1], 'a' + i % 26) << "frame " << i;
}

// Strangers write to the receiving port before and after every reply, and
// steadily in between: each real reply is printed, no stranger's ever, and
// never more than one warning an exchange, which counts them.
TEST_F(ConsoleLoadTest, FloodFromOtherAddressesIsDroppedReplyByReply) {
  SKIP_UNDER_WINE_FOR_LOOPBACK();
  constexpr int kCount = 2000;
  int wport = FreeUdpPort();
  auto Stranger = [](const char* address) { return static_cast<unsigned>(BoundUdpSocket(address, 0)); };
  unsigned burst = Stranger("127.0.0.3");
  unsigned steady = Stranger("127.0.0.4");
  auto Flood = [wport](unsigned from, const std::string& fake) {
    return UDPWrite(from, wport, "127.0.0.1", fake.data(), fake.size()) > 0;
  };
  std::atomic<long> flooded{0};
  StartDevice(
      [burst, &flooded, Flood](FakeDevice& device, std::string_view datagram, int index) {
        FrameView frame;
        ParseFrame(datagram, &frame);
        std::string fake = BuildReply(frame.letter, "FLOOD");
        for (int i = 0; i < 10; ++i) flooded += Flood(burst, fake);
        device.Send(CountingReply(datagram, index));
        for (int i = 0; i < 10; ++i) flooded += Flood(burst, fake);
      },
      wport);
  std::atomic<bool> done{false};
  std::thread flood([&] {
    std::string fake = BuildReply('a', "FLOOD");
    // Bounded in count and time; paced so the console's socket buffer never
    // overflows and drops a real reply.
    for (int i = 0; i < 200000 && !done; ++i) {
      flooded += Flood(steady, fake);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  std::string input = "dev\n";
  for (int i = 0; i < kCount; ++i) input += "C\n";
  RunResult run = RunProgram(ConsolePath(), dir_.path(), input, seconds(60));
  done = true;
  flood.join();
  DisposeUDPChannel(burst);
  DisposeUDPChannel(steady);

  EXPECT_EQ(run.exit.status, 0);
  EXPECT_EQ(run.output.find("FLOOD"), std::string::npos);
  std::vector<Exchange> exchanges = Exchanges(run.output);
  ASSERT_EQ(exchanges.size(), static_cast<std::size_t>(kCount));
  EXPECT_EQ(run.output.substr(run.output.size() - 2), "\r\n");  // the end of input
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(exchanges[i].reply, std::to_string(i)) << "exchange " << i;
    ASSERT_LE(exchanges[i].warnings.size(), 1u) << "exchange " << i;
    for (const std::string& warning : exchanges[i].warnings)
      ASSERT_TRUE(warning.rfind("WARNING: dropped a datagram from 127.0.0.", 0) == 0 ||
                  (warning.rfind("WARNING: dropped ", 0) == 0 &&
                   warning.find(" datagrams not from the device, the first from 127.0.0.") !=
                       std::string::npos))
          << warning;
  }
  EXPECT_GT(flooded.load(), 20L * kCount);
}

// Replies out of order and twice over, as a network that holds some back
// and duplicates others delivers them: every third frame finds a copy of
// the reply before it arriving during its own wait, ahead of its answer,
// and every other reply is sent twice more after it, to be queued before
// the next frame goes out. A reply that belongs to an earlier command is
// never printed for a later one, and each drop is told once, with its text.
TEST_F(ConsoleLoadTest, ReorderedAndDuplicatedRepliesAreDropped) {
  constexpr int kCount = 300;
  auto copyDuringWait = [](int i) { return i % 3 == 1; };
  auto copiesQueued = [](int i) { return i % 2 == 0; };
  std::vector<std::string> replies(kCount);  // as the device sent them, up to the NUL
  StartDevice([&](FakeDevice& device, std::string_view datagram, int index) {
    if (index >= kCount) return;
    std::string reply = CountingReply(datagram, index);
    replies[index] = reply.substr(0, reply.find('\0'));
    // The frame is here, so the console waits: this copy comes during that wait.
    if (copyDuringWait(index))
      device.Send(BuildReply('a' + (index - 1) % 26, std::to_string(index - 1)));
    device.Send(reply);
    if (copiesQueued(index)) {
      device.Send(reply);
      device.Send(reply);
    }
  });
  ChildProcess console(ConsolePath(), dir_.path());
  console.Write("dev\n");
  ASSERT_TRUE(console.ReadUntil(kPrompt, seconds(5)));
  // One command at a time, each once the device has sent the last reply
  // and its copies: they are then queued before the next frame goes out.
  for (int i = 0; i < kCount; ++i) {
    console.Write("C\n");
    ASSERT_TRUE(console.ReadUntil(std::to_string(i) + "\r\n" + kPrompt, seconds(5))) << i;
    ASSERT_TRUE(device_->WaitHandled(i + 1, seconds(5)));
  }
  console.CloseInput();
  console.ReadToEnd(seconds(5));
  std::vector<Exchange> exchanges = Exchanges(console.output());
  ASSERT_EQ(exchanges.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(exchanges[i].reply, std::to_string(i));
    std::vector<std::string> expected;
    if (i >= 1 && copiesQueued(i - 1))
      expected.push_back("WARNING: dropped 2 stale replies queued before sending, the first: \"" +
                         replies[i - 1] + "\"");
    if (copyDuringWait(i))
      expected.push_back("WARNING: dropped a copy of a reply that answered already: \"" +
                         replies[i - 1] + "\"");
    EXPECT_EQ(exchanges[i].warnings, expected) << "exchange " << i;
  }
}

// A device list of one line of 40,000 records, 1.4 MB: listed whole, and
// the last record found.
TEST_F(ConsoleLoadTest, LargeDeviceListOnOneLine) {
  StartDevice(FakeDevice::Answering("FOUND"));
  constexpr int kRecords = 40000;
  std::string list, listing = kListHeader;
  for (int i = 0; i < kRecords; ++i) {
    std::string name = "device-" + std::to_string(i);
    list += name + " 10.0.0.1 1 2 ";
    listing += name + "\t10.0.0.1\t1\t2\r\n";
  }
  list += DeviceRecord("dev", *device_);
  listing += "dev\t" + std::string(kDevice) + "\t" + std::to_string(device_->rport()) + "\t" +
             std::to_string(device_->wport()) + "\r\n";
  dir_.Write("devlist.txt", list);
  RunResult run = RunProgram(ConsolePath(), dir_.path(), "list\ndev\nRXR\n", seconds(60));
  EXPECT_TRUE(run.output == kSelectionHelp + std::string(kSelectPrompt) + listing + kSelectPrompt +
                                Chosen(kDevice, device_->rport(), device_->wport()) + kPrompt +
                                "FOUND\r\n" + kPrompt + "\r\n");
}

// The reader of the console's output goes away while commands keep coming:
// the console ends at once, whether SIGPIPE kills it or it sees the error.
TEST_F(ConsoleLoadTest, ConsoleEndsWhenItsOutputIsClosed) {
  StartDevice(FakeDevice::Answering("OK"));
  for (bool ignoreSigpipe : {false, true}) {
    SCOPED_TRACE(ignoreSigpipe ? "SIGPIPE ignored" : "SIGPIPE default");
#ifdef _WIN32
    if (ignoreSigpipe) continue;  // no SIGPIPE: a write to a closed pipe only fails
#endif
    std::string program = ignoreSigpipe ? "/bin/sh" : ConsolePath();
    std::vector<std::string> args;
    if (ignoreSigpipe)
      args = {"-c", "trap '' PIPE; exec " + ProgramLauncher() + " '" + ConsolePath() + "'"};
    ChildProcess console(program, dir_.path(), args);
    console.Write("dev\n");
    ASSERT_TRUE(console.ReadUntil(kPrompt, seconds(5)));
    console.CloseOutput();
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
      for (int i = 0; i < 1000000 && !stop; ++i)
        if (!console.Write("C\n")) break;
    });
    ExitResult exit = console.Wait(seconds(5));
    stop = true;
    console.CloseInput();
    feeder.join();
    ASSERT_TRUE(exit.exited) << "still running with nobody reading";
    EXPECT_NE(exit.status, 0);
    EXPECT_LT(device_->frames().size(), 100u) << "went on sending";
  }
}

}  // namespace
