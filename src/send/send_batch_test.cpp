// ombrel-send's exchanges in process, on the fake network and the virtual
// clock: what it prints, byte for byte, when it prints it, which frames go
// out when, and the exit status, for commands from the arguments and from
// standard input, series, retries and fleets with silent devices. Every
// reply names the command it answers ("P" is answered "ANS-P").
#include "send_batch.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "device_side.h"
#include "fake_network.h"
#include "frame_protocol.h"
#include "test_support.h"

namespace {

/// Virtual time of the start; every time below counts from it.
constexpr long long kStart = 100'000;
/// VirtualClock's Unix time at kStart, as RFC 3339: 1'700'000'100'000 ms.
constexpr char kStartUtc[] = "2023-11-14T22:15:00";

/// A frame as the device heard it.
struct Heard {
  char letter = 0;
  std::string command;
  std::size_t index = 0;  ///< frames that went to this device before
};

/// What a device sends back for each frame it hears.
using Answers = std::function<std::vector<FakeReply>(const Heard& frame)>;

/// Frame i answered after delays[i] by `reply` of its letter and command
/// (-1 or past the list: no reply); the last delay holds for every frame after.
Answers AnswersBy(std::vector<long long> delays,
                  std::function<std::string(const Heard&)> reply = nullptr) {
  return [delays, reply](const Heard& frame) {
    std::vector<FakeReply> replies;
    long long delay = delays.empty() ? -1 : delays[std::min(frame.index, delays.size() - 1)];
    if (delay >= 0)
      replies.push_back({delay, reply ? reply(frame) : BuildReply(frame.letter, "ANS-" + frame.command), 0, 0});
    return replies;
  };
}

/// Every frame answered after `delayMs`.
Answers After(long long delayMs) { return AnswersBy({delayMs}); }

/// Frame i answered after delays[i] only; silent after the list.
Answers OnlyFrames(std::vector<long long> delays) {
  delays.push_back(-1);
  return AnswersBy(std::move(delays));
}

/// No frame answered.
Answers Silent() { return AnswersBy({}); }

/// A device of the list, and how it answers.
struct Listed {
  std::string name;
  Answers answers;
};

/// ombrel-send's standard output and error, each write kept with its virtual time.
class Streams : public SendStreams {
 public:
  explicit Streams(VirtualClock* clock) : clock_(clock) {}
  void Out(const std::string& text) override { Keep(&out, "out", text); }
  void Err(const std::string& text) override { Keep(&err, "err", text); }
  void Flush() override { ++flushes; }

  std::string out, err;
  std::vector<std::string> writes;  ///< "TIME out|err TEXT", TIME after kStart
  int flushes = 0;

 private:
  void Keep(std::string* into, const char* stream, const std::string& text) {
    *into += text;
    writes.push_back(std::to_string(clock_->NowMs() - kStart) + " " + stream + " " + text);
  }
  VirtualClock* clock_;
};

/// What a run came to.
struct Ran {
  std::string out, err;
  std::vector<std::string> writes;
  std::string frames;  ///< "TIME:LETTERCOMMAND@DEVICE ..." in the order sent
  int status = -1;
};

/// Every send to the device `name` fails with `status`.
FakeFailure SendsFail(const std::string& name, int status) {
  FakeFailure failure = FailedCall(FakeCall::kSend, kEveryCall, name);
  failure.status = status;
  return failure;
}

/// Options for `commands` (none: from standard input) with a reply timeout.
SendOptions Options(std::vector<std::string> commands, int timeoutMs = 100) {
  SendOptions options;
  options.engine.timeoutMs = timeoutMs;
  options.commands = std::move(commands);
  options.commandsFromInput = options.commands.empty();
  return options;
}

/// `options`, -c `count` times at `periodMs`.
SendOptions Counted(SendOptions options, int count, long long periodMs) {
  options.count = count;
  options.periodMs = periodMs;
  return options;
}

/// The fake network's devices: each of the list answers as it says.
FakeResponder Devices(const std::vector<Listed>& listed) {
  std::map<std::string, Answers> byName;
  for (const Listed& device : listed) byName[device.name] = device.answers;
  return [byName](const SentFrame& sent) {
    FrameView view;
    EXPECT_EQ(ParseFrame(sent.bytes, &view), FrameStatus::kGood) << sent.bytes;
    return byName.at(sent.device.name)(Heard{view.letter, std::string(view.command), sent.index});
  };
}

/// Runs ombrel-send's batch at kStart over the devices of `listed`, on
/// 127.0.0.11 onward, with standard input `input`; `fail` may make the
/// network fail first.
Ran SendRun(const SendOptions& options, const std::vector<Listed>& listed, const std::string& input = "",
        const std::function<void(FakeTransport*)>& fail = nullptr) {
  VirtualClock clock(kStart);
  FakeTransport transport(&clock, Devices(listed));
  if (fail) fail(&transport);
  std::vector<TargetDevice> devices;
  for (std::size_t i = 0; i < listed.size(); ++i)
    devices.push_back(MakeTargetDevice(listed[i].name, "127.0.0." + std::to_string(11 + i), 5001,
                                       6001));
  for (const TargetDevice& device : devices) {
    std::string why;
    EXPECT_EQ(transport.OpenPorts(device, &why), 0) << why;
  }
  TempDir dir;
  dir.Write("input.txt", input);
  std::FILE* in = std::fopen((dir.path() + "/input.txt").c_str(), "rb");
  EXPECT_NE(in, nullptr) << "cannot open the test's input: " << std::strerror(errno);
  Streams streams(&clock);
  // A fleet as a pattern picks it, one device as its name does.
  SendOptions given = options;
  given.namedLines = listed.size() > 1;
  SendOutput out{&given, &devices, &streams, false, false, {}};
  Ran ran;
  ran.status = SendBatch(&out, &transport, &clock, in);
  if (in != nullptr) std::fclose(in);
  for (const SentFrame& sent : transport.Sent()) {
    FrameView view;
    ParseFrame(sent.bytes, &view);
    ran.frames += (ran.frames.empty() ? "" : " ") + std::to_string(sent.atMs - kStart) + ":" +
                  view.letter + std::string(view.command) + "@" + sent.device.name;
  }
  ran.out = streams.out;
  ran.err = streams.err;
  ran.writes = streams.writes;
  return ran;
}

TEST(SendBatchTest, CommandsGoInOrderEachPrintedWhenItsReplyCame) {
  Ran ran = SendRun(Options({"A", "B", "C"}), {{"dev", After(7)}});
  EXPECT_EQ(ran.frames, "0:aA@dev 7:bB@dev 14:cC@dev");
  EXPECT_EQ(ran.writes,
            (std::vector<std::string>{"7 out ANS-A\n", "14 out ANS-B\n", "21 out ANS-C\n"}));
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(ran.status, 0);
}

// Each device at its own pace; an exchange is printed in list order, each
// device's outcome as soon as every earlier device's is in (d3's waits for
// the silent d2's timeout, d1's does not), and a silent device's timeouts are told.
TEST(SendBatchTest, AFleetWithASilentDeviceIsPrintedExchangeByExchange) {
  Ran ran = SendRun(Options({"X", "Y"}, 50),
                {{"d1", After(3)}, {"d2", Silent()}, {"d3", After(9)}});
  EXPECT_EQ(ran.frames, "0:aX@d1 0:aX@d2 0:aX@d3 3:bY@d1 9:bY@d3 50:bY@d2");
  EXPECT_EQ(ran.writes, (std::vector<std::string>{
                            "3 out d1\tANS-X\n",
                            "50 err d2: ERROR: UDP reply timeout reached\n",
                            "50 out d3\tANS-X\n",
                            "50 out d1\tANS-Y\n",
                            "100 err d2: ERROR: UDP reply timeout reached\n",
                            "100 out d3\tANS-Y\n",
                        }));
  EXPECT_EQ(ran.status, 1);
}

// -c: a new letter for each exchange, each at its time in the series; a
// silent exchange ends when the next one's time comes, the last after its
// timeout; then one summary line a device, the names padded alike.
TEST(SendBatchTest, ACountAtAPeriodKeepsItsTimesAndSummarisesEachDevice) {
  Ran ran = SendRun(Counted(Options({"P"}, 300), 4, 100),
                {{"d1", After(2)}, {"long-name", OnlyFrames({20, -1, 40})}});
  EXPECT_EQ(ran.frames,
            "0:aP@d1 0:aP@long-name 100:bP@d1 100:bP@long-name 200:cP@d1 200:cP@long-name "
            "300:dP@d1 300:dP@long-name");
  EXPECT_EQ(ran.out,
            "d1\tANS-P\nlong-name\tANS-P\n"
            "d1\tANS-P\n"
            "d1\tANS-P\nlong-name\tANS-P\n"
            "d1\tANS-P\n");
  EXPECT_EQ(ran.writes.back(),
            "600 err long-name : xmt/rcv/%loss = 4/2/50%, min/avg/max = 20.0/30.0/40.0\n");
  EXPECT_EQ(ran.err,
            "long-name: ERROR: UDP reply timeout reached\n"
            "long-name: ERROR: UDP reply timeout reached\n"
            "d1        : xmt/rcv/%loss = 4/4/0%, min/avg/max = 2.00/2.00/2.00\n"
            "long-name : xmt/rcv/%loss = 4/2/50%, min/avg/max = 20.0/30.0/40.0\n");
  EXPECT_EQ(ran.status, 1);
}

// -c: exchanges whose frame never went out are counted apart, not as losses.
TEST(SendBatchTest, ACountTellsTheExchangesNeverSentApart) {
  Ran ran = SendRun(Counted(Options({"P"}), 3, 100), {{"d1", OnlyFrames({5, -1, 5})}, {"d2", After(5)}},
                    "", [](FakeTransport* transport) { transport->Fail(SendsFail("d2", -ENETUNREACH)); });
  EXPECT_EQ(ran.frames, "0:aP@d1 100:bP@d1 200:cP@d1");
  EXPECT_EQ(ran.out, "d1\tANS-P\nd1\tANS-P\n");
  std::size_t summaries = ran.err.find("d1 : ");
  ASSERT_NE(summaries, std::string::npos) << ran.err;
  EXPECT_EQ(ran.err.substr(summaries),
            "d1 : xmt/rcv/%loss = 3/2/33%, min/avg/max = 5.00/5.00/5.00\n"
            "d2 : xmt/rcv/%loss = 0/0/0%, 3 not sent\n");
  EXPECT_EQ(ran.status, 1);
}

// -c at a silent device: after 26 frames every letter is owed a reply
// (for 8 s), so the exchanges after them wait their timeout for one and are
// not sent; the summary counts them apart from the 26 lost.
TEST(SendBatchTest, ACountThatRunsOutOfLettersTellsTheRestNotSent) {
  Ran ran = SendRun(Counted(Options({"P"}, 40), 28, 5), {{"d", Silent()}});
  std::size_t frames = 0;
  for (char c : ran.frames) frames += c == '@';
  EXPECT_EQ(frames, 26u);
  EXPECT_EQ(ran.frames.substr(ran.frames.rfind(' ') + 1), "125:zP@d");
  // The last exchange's time came at 135 ms; it waited its 40 ms for a letter.
  EXPECT_EQ(ran.writes.back(), "175 err d : xmt/rcv/%loss = 26/0/100%, 2 not sent\n");
  EXPECT_EQ(ran.status, 1);
}

// -c with two commands: the commands in turn, the count of each; with
// --json each exchange an object and the summaries objects of their own.
TEST(SendBatchTest, ACountOfTwoCommandsInJson) {
  SendOptions options = Counted(Options({"A", "B"}), 2, 0);
  options.json = true;
  Ran ran = SendRun(options, {{"dev", After(4)}});
  EXPECT_EQ(ran.frames, "0:aA@dev 4:bB@dev 8:cA@dev 12:dB@dev");
  std::string utc = kStartUtc;
  auto answered = [&utc](const char* command, char letter, const char* ms) {
    return std::string("{\"device\":\"dev\",\"address\":\"127.0.0.11\",\"command\":\"") + command +
           "\",\"letter\":\"" + letter + "\",\"ok\":true,\"payload\":\"ANS-" + command +
           "\",\"letter_ok\":true,\"checksum_ok\":true,\"elapsed_ms\":4,\"time\":\"" + utc + "." +
           ms + "Z\"}\n";
  };
  EXPECT_EQ(ran.out, answered("A", 'a', "004") + answered("B", 'b', "008") +
                         answered("A", 'c', "012") + answered("B", 'd', "016") +
                         "{\"device\":\"dev\",\"sent\":4,\"received\":4,\"not_sent\":0,\"loss_percent\":0.0,"
                         "\"min_ms\":4.0,\"avg_ms\":4.0,\"max_ms\":4.0}\n");
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(ran.status, 0);
}

// A frame without a reply goes again under its letter at each timeout.
TEST(SendBatchTest, RetriesResendTheFrameUntilItIsAnswered) {
  SendOptions options = Options({"R"});
  options.engine.retries = 2;
  Ran ran = SendRun(options, {{"dev", OnlyFrames({-1, -1, 10})}});
  EXPECT_EQ(ran.frames, "0:aR@dev 100:aR@dev 200:aR@dev");
  EXPECT_EQ(ran.writes, (std::vector<std::string>{"210 out ANS-R\n"}));
  EXPECT_EQ(ran.status, 0);

  Ran unanswered = SendRun(options, {{"dev", Silent()}});
  EXPECT_EQ(unanswered.frames, "0:aR@dev 100:aR@dev 200:aR@dev");
  EXPECT_EQ(unanswered.writes,
            (std::vector<std::string>{"300 err dev: ERROR: UDP reply timeout reached\n"}));
  EXPECT_EQ(unanswered.status, 1);
}

/// A reply to `frame` with its own payload and a wrong checksum.
std::string BadChecksum(const Heard& frame) {
  return BuildReply(frame.letter, "ANS-" + frame.command, Fault(&ReplyFaults::badChecksum));
}

/// A reply to `frame` under the letter after its own.
std::string OtherLetter(const Heard& frame) {
  return BuildReply(static_cast<char>(frame.letter + 1), "ANS-" + frame.command);
}

TEST(SendBatchTest, TheExitStatusSaysHowTheExchangesEnded) {
  struct Case {
    const char* what;
    std::vector<Listed> devices;
    int status;
    const char* out;
    int failSend = 0;  // sends to d2 fail with this status
  } cases[] = {
      {"all answered and checked", {{"d1", After(1)}, {"d2", After(2)}}, 0,
       "d1\tANS-Q\nd2\tANS-Q\n"},
      {"one silent", {{"d1", After(1)}, {"d2", Silent()}}, 1, "d1\tANS-Q\n"},
      {"a bad checksum", {{"d1", After(1)}, {"d2", AnswersBy({2}, BadChecksum)}}, 3,
       "d1\tANS-Q\nd2\tANS-Q\n"},
      {"another letter", {{"d1", After(1)}, {"d2", AnswersBy({2}, OtherLetter)}}, 3,
       "d1\tANS-Q\nd2\tANS-Q\n"},
      {"a bad checksum and a silent device", {{"d1", AnswersBy({1}, BadChecksum)}, {"d2", Silent()}},
       1, "d1\tANS-Q\n"},
      {"a send that failed", {{"d1", After(1)}, {"d2", After(2)}}, 1, "d1\tANS-Q\n", -ENETUNREACH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ran ran = SendRun(Options({"Q"}), c.devices, "", [&c](FakeTransport* transport) {
      if (c.failSend != 0) transport->Fail(SendsFail("d2", c.failSend));
    });
    EXPECT_EQ(ran.out, c.out);
    EXPECT_EQ(ran.status, c.status);
  }
}

// Each line is sent as it is read, once the line before is printed; a line
// that cannot go out is told and, in JSON, printed as an unsent exchange.
TEST(SendBatchTest, LinesOfStandardInputThatCannotGoOutAreToldAndTheRestSent) {
  SendOptions options = Options({});
  options.json = true;
  Ran ran = SendRun(options, {{"dev", After(4)}}, std::string("A\nB\0X\nC", 7));
  EXPECT_EQ(ran.frames, "0:aA@dev 4:bC@dev");
  std::string utc = kStartUtc;
  EXPECT_EQ(ran.out,
            "{\"device\":\"dev\",\"address\":\"127.0.0.11\",\"command\":\"A\",\"letter\":\"a\","
            "\"ok\":true,\"payload\":\"ANS-A\",\"letter_ok\":true,\"checksum_ok\":true,"
            "\"elapsed_ms\":4,\"time\":\"" + utc + ".004Z\"}\n"
            "{\"device\":\"dev\",\"address\":\"127.0.0.11\",\"command\":\"B\\u0000X\","
            "\"letter\":null,\"ok\":false,\"payload\":null,\"letter_ok\":null,\"checksum_ok\":null,"
            "\"elapsed_ms\":0,\"time\":\"" + utc + ".004Z\",\"error\":\"line 2 of standard input "
            "holds a NUL byte, not sent\"}\n"
            "{\"device\":\"dev\",\"address\":\"127.0.0.11\",\"command\":\"C\",\"letter\":\"b\","
            "\"ok\":true,\"payload\":\"ANS-C\",\"letter_ok\":true,\"checksum_ok\":true,"
            "\"elapsed_ms\":4,\"time\":\"" + utc + ".008Z\"}\n");
  EXPECT_EQ(ran.writes[1].substr(0, 6), "4 err ");
  EXPECT_EQ(ran.err, "ombrel-send: ERROR: line 2 of standard input holds a NUL byte, not sent\n");
  EXPECT_EQ(ran.status, 1);

  Ran plain = SendRun(Options({}), {{"d1", After(4)}, {"d2", After(6)}},
                  "A\n" + std::string(1000, 'L') + "\nC\n");
  EXPECT_EQ(plain.frames, "0:aA@d1 0:aA@d2 6:bC@d1 6:bC@d2");
  EXPECT_EQ(plain.writes,
            (std::vector<std::string>{
                "4 out d1\tANS-A\n", "6 out d2\tANS-A\n",
                "6 err ombrel-send: ERROR: line 2 of standard input is longer than 999 "
                "characters, not sent\n",
                "10 out d1\tANS-C\n", "12 out d2\tANS-C\n"}));
  EXPECT_EQ(plain.status, 1);
}

}  // namespace
