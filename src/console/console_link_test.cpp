// The link through the real console binary: every reply answers its own
// command, and every failed exchange says what happened.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device_side.h"
#include "frame_protocol.h"
#include "test_support.h"

namespace {

using namespace std::string_literals;
using namespace console_text;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Replies from threads of their own, each after its own delay, so that a
// slow reply does not hold back the device's next one.
class DelayedReplies {
 public:
  void Send(FakeDevice& device, std::string reply, milliseconds delay) {
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.emplace_back([&device, reply, delay] {
      std::this_thread::sleep_for(delay);
      device.Send(reply);
    });
  }
  /// Waits until every reply has gone out.
  void Join() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }
  ~DelayedReplies() { Join(); }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

class ConsoleLinkTest : public ConsoleDeviceTest {
 protected:
  // The replies still to come use the device: they go before it does.
  void TearDown() override {
    delayed_.Join();
    device_.reset();
  }
  DelayedReplies delayed_;
};

// The line for one late reply, showing its text.
std::string LateLine(const std::string& reply) {
  return "WARNING: dropped a late reply to an earlier command: \"" + reply + "\"\r\n";
}

// The first frame's reply comes only once the next frame is out, while
// that one waits, just before its own reply.
TEST_F(ConsoleLinkTest, ALateReplyIsDroppedWhileTheNextCommandWaits) {
  StartDevice([](FakeDevice& device, std::string_view datagram, int index) {
    FrameView frame;
    if (ParseFrame(datagram, &frame) != FrameStatus::kGood || index == 0) return;
    device.Send(BuildReply('a', "ONE"));
    device.Send(BuildReply(frame.letter, std::string(frame.command)));
  });
  RunResult run = Run("dev\nONE\nTWO\n");
  EXPECT_EQ(run.output, UpToPrompt() + kTimeout + kPrompt + LateLine("aONE#BC\r") + "TWO\r\n" +
                            kPrompt + "\r\n");
  EXPECT_EQ(device_->frames(),
            (std::vector<std::string>{FrameFor('a', "ONE"), FrameFor('b', "TWO")}));
}

TEST_F(ConsoleLinkTest, ARetryKeepsTheLetterAndEitherReplyAnswersIt) {
  // Both frames under "a" are answered, each one frame late: the answer to
  // the first comes while the retry waits and answers it; the answer to the
  // retry comes while "b" waits, ahead of its own, and is dropped as late:
  // the retry was owed a reply of its own.
  StartDevice([](FakeDevice& device, std::string_view datagram, int index) {
    FrameView frame;
    if (ParseFrame(datagram, &frame) != FrameStatus::kGood) return;
    if (index == 1) device.Send(BuildReply('a', "RXR0"));
    if (index == 2) {
      device.Send(BuildReply('a', "RXR1"));
      device.Send(BuildReply(frame.letter, "SYR2"));
    }
  });
  RunResult run = Run("dev\nRXR\nRXR\nSYR\n");
  EXPECT_EQ(run.output, UpToPrompt() + kTimeout + kPrompt + "RXR0\r\n" + kPrompt +
                            "WARNING: dropped a late reply to an earlier command: "
                            "\"aRXR1#71\r\"\r\n" +
                            "SYR2\r\n" + kPrompt + "\r\n");
  EXPECT_EQ(device_->frames(), (std::vector<std::string>{FrameFor('a', "RXR"), FrameFor('a', "RXR"),
                                                         FrameFor('b', "SYR")}));
}

// Delays on both sides of the 4-second timeout: whichever side each reply
// lands on, a command shows its own payload or the timeout, never another's.
TEST_F(ConsoleLinkTest, RepliesStraddlingTheTimeoutNeverAnswerAnotherCommand) {
  const int delays[] = {3800, 4150, 3900, 4300, 50, 4050, 3950, 4100};
  StartDevice([this, &delays](FakeDevice& device, std::string_view datagram, int index) {
    FrameView frame;
    if (ParseFrame(datagram, &frame) != FrameStatus::kGood || index >= 8) return;
    delayed_.Send(device, BuildReply(frame.letter, std::string(frame.command)),
                  milliseconds(delays[index]));
  });
  std::string input = "dev\n";
  for (int i = 0; i < 8; ++i) input += "C" + std::to_string(i) + "\n";
  RunResult run = RunProgram(ConsolePath(), dir_.path(), input, seconds(60));
  ASSERT_EQ(run.exit.status, 0);

  // What each command printed: the text between its prompt and the next.
  std::string rest = run.output.substr(UpToPrompt().size());
  std::vector<std::string> shown;
  for (std::size_t at = 0, next; (next = rest.find(kPrompt, at)) != std::string::npos;
       at = next + std::string(kPrompt).size())
    shown.push_back(rest.substr(at, next - at));
  ASSERT_EQ(shown.size(), 8u) << run.output;
  int answered = 0;
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(shown[i]);
    // Warnings come first; the last line is the payload or the timeout.
    std::size_t cut =
        shown[i].size() < 3 ? std::string::npos : shown[i].rfind('\n', shown[i].size() - 3);
    std::string last = cut == std::string::npos ? shown[i] : shown[i].substr(cut + 1);
    bool own = last == "C" + std::to_string(i) + "\r\n";
    EXPECT_TRUE(own || last == kTimeout);
    answered += own;
    for (int j = 0; j < 8; ++j) {
      if (j == i) continue;
      EXPECT_EQ(shown[i].find("C" + std::to_string(j) + "\r\n"), std::string::npos);
    }
  }
  EXPECT_GE(answered, 1);  // the 50 ms reply at least
  // A different command never went out under the letter of the one before.
  const std::vector<std::string> frames = device_->frames();
  for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_NE(frames[i][1], frames[i - 1][1]);
}

}  // namespace
