// ombrel-send end to end: the real binary, its arguments, stdin, stdout,
// stderr and exit status, against fake devices on loopback addresses.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "device_side.h"
#include "frame_protocol.h"
#include "simulated_device.h"
#include "test_support.h"

namespace {

using namespace std::string_literals;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A handler that answers each good frame with the command and `suffix`.
FakeDevice::Handler Echo(std::string suffix) {
  return [suffix](FakeDevice& device, std::string_view datagram, int) {
    FrameView frame;
    if (ParseFrame(datagram, &frame) == FrameStatus::kGood)
      device.Send(BuildReply(frame.letter, std::string(frame.command) + suffix));
  };
}

FakeDevice::Handler Silent() {
  return [](FakeDevice&, std::string_view, int) {};
}

// A run of the program and what it is to come to.
struct RunCase {
  std::vector<std::string> args;
  int status;
  std::string output;
  std::string errors;  // all of stderr, or its start where the test says so
};

// A round trip as the summary writes it: milliseconds, two decimals below
// 10, one below 100, none above.
constexpr char kRtt[] = "([0-9]\\.[0-9]{2}|[1-9][0-9]\\.[0-9]|[1-9][0-9]{2,})";

// Fake devices on 127.0.0.11 onward, all on one RPORT and one WPORT, and a
// device list naming them.
class SendTest : public ::testing::Test {
 protected:
  FakeDevice& Add(const std::string& name, FakeDevice::Handler handler) {
    // Under Wine a lone device sits on 127.0.0.1 (see DeviceAddress).
    std::string address = UnderWine() && devices_.empty()
                              ? DeviceAddress()
                              : "127.0.0." + std::to_string(11 + devices_.size());
    devices_.push_back(std::make_unique<FakeDevice>(std::move(handler), wport_, address.c_str(),
                                                    devices_.empty() ? 0 : devices_[0]->rport()));
    list_ += name + " " + address + " " + std::to_string(devices_.back()->rport()) + " " +
             std::to_string(wport_) + "\n";
    dir_.Write("devlist.txt", list_);
    return *devices_.back();
  }
  RunResult Send(const std::vector<std::string>& args, std::string_view input = {}) {
    return RunWithArgs(SendPath(), dir_.path(), args, input);
  }
  TempDir dir_;
  int wport_ = FreeUdpPort();
  std::string list_;
  std::vector<std::unique_ptr<FakeDevice>> devices_;
};

TEST_F(SendTest, OneDeviceOneCommandPrintsThePayloadAlone) {
  FakeDevice& dev = Add("dev1", FakeDevice::Answering("VERSION"));
  RunResult run = Send({"dev1", "RXR"});
  EXPECT_EQ(run.output, "VERSION\n");
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(run.exit.status, 0);
  EXPECT_EQ(dev.frames(), (std::vector<std::string>{"$aRXR#A2\r\0"s}));
}

// The letter a run's first frame takes at a device whose earlier frames
// were all answered: the one after the last frame's (runs go on from
// where the one before left), "a" when there was none.
char LetterAfter(const std::vector<std::string>& frames) {
  if (frames.empty()) return 'a';
  char last = frames.back()[1];
  return last == 'z' ? 'a' : static_cast<char>(last + 1);
}

TEST_F(SendTest, CommandsFromArgumentsOrStandardInputGoInOrder) {
  FakeDevice& dev = Add("dev1", Echo("!"));
  struct Case {
    std::vector<std::string> args;
    std::string input;
  } cases[] = {
      {{"dev1", "ONE", "TWO", ""}, ""},
      {{"dev1"}, "ONE\nTWO\r\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::size_t before = dev.frames().size();
    char first = LetterAfter(dev.frames());
    RunResult run = Send(c.args, c.input);
    EXPECT_EQ(run.output, "ONE!\nTWO!\n!\n");
    EXPECT_EQ(run.exit.status, 0);
    std::vector<std::string> frames = dev.frames();
    ASSERT_EQ(frames.size(), before + 3);
    EXPECT_EQ(std::vector<std::string>(frames.begin() + static_cast<long>(before), frames.end()),
              (std::vector<std::string>{FrameFor(first, "ONE"), FrameFor(first + 1, "TWO"),
                                        FrameFor(first + 2, "")}));
  }
}

// Six silent devices at a 1-second timeout and two commands: one device
// after another that would take twelve seconds; at once, two. (The engine's
// schedule is exact in its own tests; this bound only tells the two apart.)
TEST_F(SendTest, AFleetWithSilentDevicesIsServedAtOnce) {
  SKIP_UNDER_WINE_FOR_LOOPBACK();
  for (int i = 1; i <= 8; ++i)
    Add("lab-" + std::to_string(i), i == 2 || i > 3 ? Silent() : Echo(std::to_string(i)));
  Add("other", Echo("x"));
  auto start = std::chrono::steady_clock::now();
  RunResult run = Send({"-t", "1000", "lab-*", "A", "B"});
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(run.exit.status, 1);
  EXPECT_EQ(run.output, "lab-1\tA1\nlab-3\tA3\nlab-1\tB1\nlab-3\tB3\n");
  for (const char* name : {"lab-2", "lab-4", "lab-8"}) {
    std::string error = name + ": ERROR: UDP reply timeout reached\n"s;
    std::size_t first = run.errors.find(error);
    ASSERT_NE(first, std::string::npos) << run.errors;
    EXPECT_NE(run.errors.find(error, first + 1), std::string::npos);  // once per command
  }
  EXPECT_TRUE(devices_.back()->frames().empty());  // "other" is not matched
  EXPECT_LT(seconds, 5.0);                         // two timeouts, not twelve
}

TEST_F(SendTest, RetriesResendTheSameFrameUnderTheSameLetter) {
  std::atomic<int> ignore{2};
  FakeDevice& dev = Add("dev1", [&ignore](FakeDevice& device, std::string_view datagram, int) {
    FrameView frame;
    if (ParseFrame(datagram, &frame) != FrameStatus::kGood || ignore-- > 0) return;
    device.Send(BuildReply(frame.letter, "AT LAST"));
  });
  RunResult once = Send({"-t", "200", "-r", "1", "dev1", "RXR"});
  EXPECT_EQ(once.exit.status, 1);
  EXPECT_EQ(once.output, "");
  ignore = 2;
  RunResult twice = Send({"--timeout", "200", "--retries", "2", "dev1", "RXR"});
  EXPECT_EQ(twice.exit.status, 0);
  EXPECT_EQ(twice.output, "AT LAST\n");
  // Each run's frames share one letter; the second run's is another, for
  // the first run's letter is still owed a reply.
  std::vector<std::string> frames(2, FrameFor('a', "RXR"));
  frames.resize(5, FrameFor('b', "RXR"));
  EXPECT_EQ(dev.frames(), frames);
}

TEST_F(SendTest, ALateReplyIsDroppedAndTheNextCommandGetsItsOwn) {
  Add("dev1", [](FakeDevice& device, std::string_view datagram, int index) {
    FrameView frame;
    if (ParseFrame(datagram, &frame) != FrameStatus::kGood) return;
    if (index == 0) return;
    // The first frame's answer comes only now, before the second's.
    device.Send(BuildReply('a', "LATE"));
    device.Send(BuildReply(frame.letter, "OWN"));
  });
  RunResult run = Send({"-t", "300", "dev1", "ONE", "TWO"});
  EXPECT_EQ(run.output, "OWN\n");
  EXPECT_EQ(run.errors,
            "dev1: ERROR: UDP reply timeout reached\n"
            "dev1: WARNING: dropped a late reply to an earlier command: \"aLATE#78\r\"\n");
  EXPECT_EQ(run.exit.status, 1);
}

// The first try's answer, coming during the retry, answers; the retry's
// own answer, coming while the next command waits, is late: the retry was
// owed a reply of its own. Dropped, never taken for that command's.
TEST_F(SendTest, ARetrysLateReplyNeverAnswersTheNextCommand) {
  Add("dev1", [](FakeDevice& device, std::string_view datagram, int index) {
    FrameView frame;
    if (ParseFrame(datagram, &frame) != FrameStatus::kGood) return;
    if (index == 1) device.Send(BuildReply('a', "FIRST"));   // the first try's, during the retry
    if (index == 2) device.Send(BuildReply('a', "SECOND"));  // the retry's, while "b" waits
  });
  RunResult run = Send({"-t", "300", "-r", "1", "dev1", "ONE", "TWO"});
  EXPECT_EQ(run.output, "FIRST\n");
  EXPECT_EQ(run.errors,
            "dev1: WARNING: dropped a late reply to an earlier command: \"aSECOND#E2\r\"\n"
            "dev1: ERROR: UDP reply timeout reached\n");
  EXPECT_EQ(run.exit.status, 1);
}

// Replies with another letter while a frame waits: a copy of the reply
// before, or a device's own messages, under letters not sent: the first of
// those is held and the wait goes on, the awaited reply answers, and one
// line per device and command tells of the others (a copy as a copy). A
// device that answers under "a" alone is answered at the deadline by its
// reply, with both warnings, and the exit status says a check failed.
TEST_F(SendTest, RepliesWithAnotherLetterAreHeldUntilTheAwaitedOneOrTheDeadline) {
  SKIP_UNDER_WINE_FOR_LOOPBACK();
  std::string previous;  // dev1's last reply, copied during its next wait
  Add("dev1", [&previous](FakeDevice& device, std::string_view datagram, int) {
    FrameView frame;
    if (ParseFrame(datagram, &frame) != FrameStatus::kGood) return;
    if (!previous.empty()) device.Send(previous);
    previous = BuildReply(frame.letter, std::string(frame.command));
    device.Send(previous);
  });
  Add("dev2", [](FakeDevice& device, std::string_view datagram, int) {
    FrameView frame;
    if (ParseFrame(datagram, &frame) != FrameStatus::kGood) return;
    for (int i = 0; i < 5; ++i) device.Send("zALARM " + std::to_string(i) + "\0"s);
    device.Send(BuildReply(frame.letter, std::string(frame.command)));
  });
  Add("same", [](FakeDevice& device, std::string_view, int) {
    device.Send(BuildReply('a', "\x1b[2J"));  // always under "a": held, it answers at the deadline
  });
  RunResult run = Send({"-t", "300", "*", "ONE", "TWO"});
  EXPECT_EQ(run.output,
            "dev1\tONE\ndev2\tONE\nsame\t\x1b[2J\ndev1\tTWO\ndev2\tTWO\nsame\t\x1b[2J\n");
  std::map<std::string, std::string> errors;  // by device, in order
  for (std::size_t at = 0, end; (end = run.errors.find('\n', at)) != std::string::npos;
       at = end + 1) {
    std::string line = run.errors.substr(at, end + 1 - at);
    errors[line.substr(0, line.find(':'))] += line;
  }
  const std::string flood =
      "dev2: WARNING: dropped 5 replies that carried another letter, the first: \"zALARM 0\"\n";
  EXPECT_EQ(errors["dev1"],
            "dev1: WARNING: dropped a copy of a reply that answered already: \"aONE#BC\r\"\n");
  EXPECT_EQ(errors["dev2"], flood + flood);
  EXPECT_EQ(errors["same"],
            "same: WARNING: packet sequence numbers do not match! Sent seqnum: 0x62 Reply seqnum: "
            "0x61\n"
            "same: WARNING: bad packet checksum! 0xAC 0xAB (came 0xAC, expected 0xAB)\n");
  EXPECT_EQ(errors.size(), 3u) << run.errors;
  EXPECT_EQ(run.exit.status, 3);
}

// Bytes back from code points: the JSON maps each payload byte to the
// character of the same number.
std::string Bytes(const std::string& utf8) {
  std::string bytes;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      bytes += static_cast<char>(c);
    } else {
      bytes +=
          static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
    }
  }
  return bytes;
}

TEST_F(SendTest, JsonCarriesEveryPayloadByteAndEveryOutcome) {
  SKIP_UNDER_WINE_FOR_LOOPBACK();
  const std::string payload = "say \"hi\" \\ \x01\x1b\x7f\x80\xe9\xff tab\there";
  Add("dev1", FakeDevice::Answering(payload));
  Add("dev2", Silent());
  RunResult run = Send({"--json", "-t", "300", "dev*", "RXR"});
  EXPECT_EQ(run.exit.status, 1);
  std::vector<nlohmann::json> objects;
  std::size_t start = 0;
  for (std::size_t end; (end = run.output.find('\n', start)) != std::string::npos; start = end + 1)
    objects.push_back(nlohmann::json::parse(run.output.substr(start, end - start)));
  ASSERT_EQ(objects.size(), 2u) << run.output;
  const nlohmann::json& answered = objects[0];
  EXPECT_EQ(answered["device"], "dev1");
  EXPECT_EQ(answered["address"], "127.0.0.11");
  EXPECT_EQ(answered["command"], "RXR");
  EXPECT_EQ(answered["letter"], "a");
  EXPECT_EQ(answered["ok"], true);
  EXPECT_EQ(Bytes(answered["payload"].get<std::string>()), payload);
  EXPECT_EQ(answered["letter_ok"], true);
  EXPECT_EQ(answered["checksum_ok"], true);
  EXPECT_TRUE(answered["elapsed_ms"].is_number_integer());
  EXPECT_FALSE(answered.contains("error"));
  const nlohmann::json& silent = objects[1];
  EXPECT_EQ(silent["device"], "dev2");
  EXPECT_EQ(silent["ok"], false);
  EXPECT_EQ(silent["error"], "no reply");
  EXPECT_GE(silent["elapsed_ms"].get<long>(), 300);
  // ASCII only: nothing in the JSON can drive a terminal either.
  for (char c : run.output) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F));
}

TEST_F(SendTest, ExitStatusSaysWhatHappened) {
  SKIP_UNDER_WINE_FOR_LOOPBACK();
  Add("good", FakeDevice::Answering("OK"));
  Add("silent", Silent());
  Add("wrong", [](FakeDevice& device, std::string_view datagram, int) {
    FrameView frame;
    if (ParseFrame(datagram, &frame) == FrameStatus::kGood)
      device.Send(BuildReply(frame.letter, "OK", Fault(&ReplyFaults::wrongLetter)));
  });
  Add("bad", [](FakeDevice& device, std::string_view datagram, int) {
    FrameView frame;
    if (ParseFrame(datagram, &frame) == FrameStatus::kGood)
      device.Send(BuildReply(frame.letter, "OK", Fault(&ReplyFaults::badChecksum)));
  });
  dir_.Write("devlist.txt", list_ + "short 127.0.0.30 1\n");
  dir_.Write("other.txt", "someone 127.0.0.31 1 2\n");
  TempDir empty;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;  // a line stderr holds; "": stderr is empty
  } cases[] = {
      {{"good", "RXR"}, 0, ""},
      {{"-t", "200", "silent", "RXR"}, 1, "silent: ERROR: UDP reply timeout reached\n"},
      {{"-t", "300", "wrong", "RXR"},  // another letter: held until the deadline
       3,
       "wrong: WARNING: packet sequence numbers do not match! Sent seqnum: 0x61 Reply seqnum: "
       "0x62\n"},
      // "aOK" sums to 0xFB, which came; its checksum, expected, is 0xFF - 0xFB.
      {{"bad", "RXR"},
       3,
       "bad: WARNING: bad packet checksum! 0xFB 0x04 (came 0xFB, expected 0x04)\n"},
      // good, silent and bad: no reply outranks a failed check.
      {{"-t", "200", "?[oia]*", "RXR"}, 1, "silent: ERROR"},
      {{}, 2, "ombrel-send: no DEVICE given\n"},
      {{"-t", "0", "good"}, 2,
       "ombrel-send: --timeout: '0' is not a time from 1 to 3600000 ms (a number of milliseconds, or with a unit: 500ms, 2s, 1m)\n"},
      {{"-t", "0s", "good"}, 2, "ombrel-send: --timeout: '0s' is not a time from 1 to"},
      {{"-t", "2 s", "good"}, 2, "ombrel-send: --timeout: '2 s' is not a time from 1 to"},
      {{"-t", "1.5ms", "good"}, 2,
       "ombrel-send: --timeout: '1.5ms' is not a whole number of milliseconds\n"},
      {{"-t", "61m", "good"}, 2, "ombrel-send: --timeout: '61m' is not a time from 1 to"},
      {{"-t", "2s", "good", "RXR"}, 0, ""},
      {{"-t", "0.2s", "silent", "RXR"}, 1, "silent: ERROR: UDP reply timeout reached\n"},
      {{"-r", "x", "good"}, 2, "ombrel-send: --retries: 'x' is not a number from 0 to 100\n"},
      {{"--bogus", "good"}, 2, "ombrel-send: unknown option '--bogus'\n"},
      {{"--bogus=1", "good"}, 2, "ombrel-send: unknown option '--bogus'\n"},
      // Inside a cluster, the option is named, not the program nor the argument before.
      {{"-kz", "good"}, 2, "ombrel-send: unknown option '-k'\n"},
      {{"--json", "-kz", "good"}, 2, "ombrel-send: unknown option '-k'\n"},
      {{"-t"}, 2, "ombrel-send: option '-t' needs a value\n"},
      {{"--timeout"}, 2, "ombrel-send: option '--timeout' needs a value\n"},
      {{"good", "RXR", "--timeout"}, 2, "ombrel-send: option '--timeout' needs a value\n"},
      {{"good", "RXR", "-kz"}, 2, "ombrel-send: unknown option '-k'\n"},
      {{"good", std::string(74, 'c')}, 2, "ombrel-send: command 1 is longer than 73 characters\n"},
      {{"-f", "missing.txt", "good", "RXR"},
       2,
       "ombrel-send: cannot read 'missing.txt': No such file or directory\n"
       "Name the device list with -f FILE (default: devlist.txt in the working directory).\n"},
      {{"good", "RXR"},  // run where no devlist.txt is: the default named
       2,
       "ombrel-send: cannot read 'devlist.txt': No such file or directory\nName the device "
       "list with -f FILE"},
      {{"nobody*", "RXR"},
       2,
       "ombrel-send: no device in 'devlist.txt' matches 'nobody*'\n"
       "Try 'ombrel-send --list' to see the names it holds.\n"},
      {{"-f", "other.txt", "nobody", "RXR"},
       2,
       "ombrel-send: no device in 'other.txt' matches 'nobody'\n"
       "Try 'ombrel-send -f other.txt --list' to see the names it holds.\n"},
      {{"--list", "nobody*"}, 2, "ombrel-send: no device in 'devlist.txt' matches 'nobody*'\n"},
      {{"--list", "good", "RXR"},
       2,
       "ombrel-send: --list takes one DEVICE at most, and no COMMAND\n"},
      {{"--rate", "-1", "good", "RXR"},
       2,
       "ombrel-send: --rate: '-1' is not a number from 0 to 1000000\n"},
      {{"good", "-X"}, 2, "ombrel-send: unknown option '-X'\n"},
      {{"short", "RXR"},
       2,
       "ombrel-send: the record of 'short' in 'devlist.txt' lacks IP ADDRESS, RPORT or WPORT\n"},
      {{"--help"}, 0, ""},
      {{"--version"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    bool elsewhere = c.error.find("cannot read 'devlist.txt'") != std::string::npos;
    RunResult run = elsewhere ? RunWithArgs(SendPath(), empty.path(), c.args) : Send(c.args);
    EXPECT_EQ(run.exit.status, c.status);
    if (c.error.empty()) {
      EXPECT_EQ(run.errors, "");
    } else {
      EXPECT_NE(run.errors.find(c.error), std::string::npos) << run.errors;
    }
    if (c.status == 2) {
      EXPECT_EQ(run.output, "");
    }
  }
  EXPECT_EQ(devices_[0]->frames().size(), 3u);  // "good" alone, with -t 2s and in the pattern
}

// The device list is read within its bound, from a regular file alone, in
// an encoding it keeps to: anything else stops everything at once, sending
// nothing, with one line that names the file and says why.
TEST(SendDeviceListTest, UnusableListsExitTwoWithOneLine) {
  TempDir dir;
  std::vector<UnusableList> lists = UnusableDeviceLists(dir);
  dir.Write("utf32.txt", "\xFF\xFE\0\0l\0\0\0"s);
  lists.push_back({"utf32.txt",
                   "UTF-32 text, which a device list may not be; save it as UTF-8 (Notepad: Save "
                   "As, Encoding UTF-8; PowerShell: Set-Content -Encoding utf8, or Out-File "
                   "-Encoding ascii)"});
  for (const UnusableList& list : lists) {
    std::string line = "cannot read '" + list.path + "': " + list.reason;
    for (std::vector<std::string> args : {std::vector<std::string>{"-f", list.path, "--list"},
                                          std::vector<std::string>{"-f", list.path, "lab", "RXR"}}) {
      SCOPED_TRACE(testing::PrintToString(args));
      RunResult run = RunWithArgs(SendPath(), dir.path(), args);
      EXPECT_EQ(run.exit.status, 2);
      EXPECT_EQ(run.errors, "ombrel-send: " + line + "\n");
      EXPECT_EQ(run.output, "");
    }
  }
}

// A bad record costs only itself: each one the pattern picks is named with
// its file and line on standard error, the others are listed and sent to,
// and the exit status tells that something was not sent; a pattern that
// picks bad records alone sends nothing.
TEST_F(SendTest, ABadRecordCostsOnlyItself) {
  FakeDevice& good = Add("lab-1", FakeDevice::Answering("V1"));
  std::string row1 = list_;
  std::replace(row1.begin(), row1.end(), ' ', '\t');
  list_ = "# the lab\n" + list_ + "lab-2 10.0.0.2 5x0 5003\nlab-3 10.0.0.3 5000\nlab-4 10.0.0.4 1 2\n";
  dir_.Write("devlist.txt", "\xEF\xBB\xBF" + list_);
  const std::string bad2 =
      "ombrel-send: devlist.txt:3: device 'lab-2': RPORT '5x0' is not a port number (1 to 65535)\n";
  const std::string bad3 =
      "ombrel-send: devlist.txt:4: device 'lab-3': no WPORT (line 5's 'lab-4' is not a port "
      "number)\n";
  const RunCase cases[] = {
      {{"--list"}, 1, row1 + "lab-4\t10.0.0.4\t1\t2\n", bad2 + bad3},
      {{"lab-1", "RXR"}, 0, "V1\n", ""},
      {{"lab-[12]", "RXR"}, 1, "lab-1\tV1\n", bad2},
      {{"lab-2", "RXR"}, 2, "", bad2},
      {{"lab-[23]", "RXR"}, 2, "", bad2 + bad3},
      {{"--list", "lab-3"}, 2, "", bad3},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    RunResult run = Send(c.args);
    EXPECT_EQ(run.exit.status, c.status);
    EXPECT_EQ(run.output, c.output);
    EXPECT_EQ(run.errors, c.errors);
  }
  EXPECT_EQ(good.frames().size(), 2u);
}

// Names padded to the longest, as fping pads them; a device that never
// answered has no round trips, in text (none at all) and JSON (null).
TEST_F(SendTest, ACountOverAFleet) {
  SKIP_UNDER_WINE_FOR_LOOPBACK();
  FakeDevice& live = Add("a", Echo("!"));
  Add("bbb", Silent());
  RunResult run = Send({"-c", "3", "-p", "300", "-t", "300", "*", "RXR"});
  EXPECT_EQ(run.exit.status, 1);
  EXPECT_EQ(run.output, "a\tRXR!\na\tRXR!\na\tRXR!\n");
  std::string timeout = "bbb: ERROR: UDP reply timeout reached\n";
  std::string lines = timeout + timeout + timeout;
  ASSERT_EQ(run.errors.compare(0, lines.size(), lines), 0) << run.errors;
  EXPECT_TRUE(std::regex_match(run.errors.substr(lines.size()),
                               std::regex(std::string("a   : xmt/rcv/%loss = 3/3/0%, min/avg/max = ") +
                                          kRtt + "/" + kRtt + "/" + kRtt +
                                          "\nbbb : xmt/rcv/%loss = 3/0/100%\n")))
      << run.errors;
  EXPECT_EQ(live.frames(), (std::vector<std::string>{FrameFor('a', "RXR"), FrameFor('b', "RXR"),
                                                     FrameFor('c', "RXR")}));
}

// A silent device owes a reply under every letter after 26 frames: the
// exchanges after those find no letter free and are not sent, which the
// summary tells apart from the ones lost (the exact times are the batch's
// in-process test; here, whatever the machine's pace, every exchange is
// either sent or not sent, and at most 26 go out).
TEST_F(SendTest, ACountTellsExchangesNotSentApartFromLosses) {
  FakeDevice& silent = Add("bbb", Silent());
  RunResult run = Send({"--json", "-c", "30", "-p", "0", "-t", "40", "bbb", "RXR"});
  EXPECT_EQ(run.exit.status, 1);
  std::size_t last = run.output.rfind('\n', run.output.size() - 2);
  ASSERT_NE(last, std::string::npos) << run.output;
  nlohmann::json summary = nlohmann::json::parse(run.output.substr(last + 1));
  EXPECT_EQ(summary["received"], 0);
  EXPECT_EQ(summary["sent"].get<int>() + summary["not_sent"].get<int>(), 30) << summary;
  EXPECT_GE(summary["not_sent"].get<int>(), 4) << summary;
  EXPECT_EQ(silent.frames().size(), summary["sent"].get<std::size_t>());
}

// Each line read goes out -c times; the summary comes at the end of input.
TEST_F(SendTest, ACountOfCommandsFromStandardInput) {
  FakeDevice& bbb = Add("bbb", Silent());
  RunResult piped = Send({"--json", "-c", "2", "-p", "100", "-t", "100", "bbb"}, "RXR\nSYR\n");
  std::size_t last = piped.output.rfind('\n', piped.output.size() - 2);
  ASSERT_NE(last, std::string::npos) << piped.output;
  nlohmann::json summary = nlohmann::json::parse(piped.output.substr(last + 1));
  EXPECT_EQ(summary, nlohmann::json::parse(R"({"device":"bbb","sent":4,"received":0,)"
                                           R"("not_sent":0,"loss_percent":100.0,"min_ms":null,)"
                                           R"("avg_ms":null,"max_ms":null})"));
  EXPECT_EQ(std::count(piped.output.begin(), piped.output.end(), '\n'), 5);
  std::vector<std::string> frames = bbb.frames();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[3], FrameFor('d', "SYR")) << "each exchange its own letter, the lines in order";
}

// fping's switches: -a prints the devices that answered, -u those that did
// not, each once at the end in list order and in place of the payload
// lines; -q keeps the exit status and the summaries alone; -s adds the
// run's counts on standard error.
TEST_F(SendTest, FpingsSwitchesTellWhichDevicesAnswered) {
  SKIP_UNDER_WINE_FOR_LOOPBACK();
  Add("a", Echo("!"));
  Add("b", Silent());
  Add("c", Echo("?"));
  const std::string timeout = "b: ERROR: UDP reply timeout reached\n";
  const RunCase cases[] = {
      {{"-a", "*", "RXR", "SYR"}, 1, "a\nc\n", timeout + timeout},
      {{"--alive", "[ac]", "RXR"}, 0, "a\nc\n", ""},
      {{"-u", "*", "RXR"}, 1, "b\n", timeout},
      {{"--unreach", "[ac]", "RXR"}, 0, "", ""},
      {{"-a", "-u", "*", "RXR"}, 1, "a\nc\nb\n", timeout},
      {{"-q", "*", "RXR"}, 1, "", ""},
      {{"--quiet", "a", "RXR"}, 0, "", ""},
      {{"-q", "-c", "2", "-p", "0", "c", "RXR"}, 0, "", "c : xmt/rcv/%loss = 2/2/0%, min/avg/max = "},
      {{"--json", "-a", "*", "RXR"}, 2, "", "ombrel-send: -a, -u and -q do not go with --json\n"},
      {{"-q", "--json", "a", "RXR"}, 2, "", "ombrel-send: -a, -u and -q do not go with --json\n"},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> args = {"-t", "300ms"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult run = Send(args);
    EXPECT_EQ(run.exit.status, c.status);
    EXPECT_EQ(run.output, c.output);
    EXPECT_EQ(run.errors.substr(0, c.errors.size()), c.errors);
    if (c.status != 2 && c.args[1] != "-c") {
      EXPECT_EQ(run.errors, c.errors);
    }
  }
}

// -s: the devices, the exchanges and the round trips of the whole run, in
// fping's -s layout on standard error, after everything else.
TEST_F(SendTest, StatsSumUpTheRun) {
  SKIP_UNDER_WINE_FOR_LOOPBACK();
  Add("a", Echo("!"));
  Add("b", Silent());
  dir_.Write("devlist.txt", list_ + "odd 10.0.0.9 5x0 5003\n");
  RunResult run = Send({"-s", "-t", "300", "*", "RXR", "SYR"});
  EXPECT_EQ(run.exit.status, 1);
  EXPECT_EQ(run.output, "a\tRXR!\na\tSYR!\n");
  const std::string before =
      "ombrel-send: devlist.txt:3: device 'odd': RPORT '5x0' is not a port number (1 to 65535)\n"
      "b: ERROR: UDP reply timeout reached\nb: ERROR: UDP reply timeout reached\n";
  ASSERT_EQ(run.errors.compare(0, before.size(), before), 0) << run.errors;
  EXPECT_TRUE(std::regex_match(
      run.errors.substr(before.size()),
      std::regex(std::string("\n      2 devices\n      1 alive\n      1 unreachable\n"
                             "      1 bad records\n\n"
                             "      2 timeouts \\(waiting for response\\)\n"
                             "      4 commands sent\n      0 commands not sent\n"
                             "      2 replies received\n\n"
                             " [0-9]+\\.[0-9]{2} ms \\(min round trip time\\)\n"
                             " [0-9]+\\.[0-9]{2} ms \\(avg round trip time\\)\n"
                             " [0-9]+\\.[0-9]{2} ms \\(max round trip time\\)\n"
                             " +[0-9]+\\.[0-9]{3} sec \\(elapsed real time\\)\n"))))
      << run.errors;
}

// --print-frame: the very datagram, escaped as printf takes it back, with
// nothing sent and no device list needed.
TEST(SendPrintFrameTest, TheDatagramAsPrintfAndSocatTakeIt) {
  TempDir empty;
  const RunCase cases[] = {
      {{"--print-frame", "RXR"}, 0, "$aRXR#A2\\r\\0\n", ""},
      {{"--print-frame", ""}, 0, "$a#9E\\r\\0\n", ""},
      {{"--print-frame=-X"}, 0, "$a-X#19\\r\\0\n", ""},
      // A backslash is doubled, so that printf gives it back.
      {{"--print-frame", "a\\b"}, 0, "$aa\\\\b#7F\\r\\0\n", ""},
      {{"--print-frame", std::string(74, 'c')}, 2, "",
       "ombrel-send: command 1 is longer than 73 characters\n"},
      {{"--print-frame", "RXR", "dev1"}, 2, "",
       "ombrel-send: --print-frame takes its COMMAND alone\nTry 'ombrel-send --help'.\n"},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    RunResult run = RunWithArgs(SendPath(), empty.path(), c.args);
    EXPECT_EQ(run.exit.status, c.status);
    EXPECT_EQ(run.output, c.output);
    EXPECT_EQ(run.errors, c.errors);
  }
}

// When no reply comes at all, a person at a terminal is told where replies
// come to and where the firewall rules are; a script is not.
TEST_F(SendTest, ARunWithoutAnyReplyHintsAtTheFirewallOnATerminal) {
  if (std::string why = NoTerminalReason(); !why.empty()) GTEST_SKIP() << why;
  Add("b", Silent());
  const std::string hint =
      "ombrel-send: hint: no reply came at all; replies come to UDP port " +
      std::to_string(wport_) +
      " (WPORT), not to the port a frame left from, and a firewall may drop them: see "
      "FIREWALLS in ombrel-send(1), or docs/troubleshooting.md";
  {
    ChildProcess send(SendPath(), dir_.path(), {"-t", "200ms", "b", "RXR"}, ChildIo::kTerminal);
    send.ReadToEnd(seconds(10));
    EXPECT_EQ(send.Wait(seconds(10)).status, 1);
    EXPECT_NE(send.output().find(hint), std::string::npos) << send.output();
  }
  {
    ChildProcess send(SendPath(), dir_.path(), {"--json", "-t", "200ms", "b", "RXR"},
                      ChildIo::kTerminal);
    send.ReadToEnd(seconds(10));
    EXPECT_EQ(send.Wait(seconds(10)).status, 1);
    EXPECT_EQ(send.output().find("hint:"), std::string::npos) << send.output();
  }
  RunResult piped = Send({"-t", "200ms", "b", "RXR"});
  EXPECT_EQ(piped.errors, "b: ERROR: UDP reply timeout reached\n");
}

// A run with an address that nothing can be sent to beside one that
// answers: the others are served, and the status says something was not sent.
TEST_F(SendTest, AnUnsendableAddressAmidOthersCostsOnlyItself) {
  Add("good", Echo("!"));
  dir_.Write("devlist.txt", list_ + "odd 192.168.1.300 " + std::to_string(FreeUdpPort()) + " " +
                                std::to_string(FreeUdpPort()) + "\n");
  RunResult run = Send({"*", "RXR"});
  EXPECT_EQ(run.exit.status, 1);
  EXPECT_EQ(run.output, "good\tRXR!\n");
}

TEST_F(SendTest, CountAndPeriodAreChecked) {
  Add("dev1", Echo("!"));
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-p", "10", "dev1", "RXR"}, "ombrel-send: --period needs --count\n"},
      {{"-c", "0", "dev1", "RXR"}, "ombrel-send: --count: '0' is not a number from 1 to 1000000\n"},
      {{"-c", "1000001", "dev1", "RXR"},
       "ombrel-send: --count: '1000001' is not a number from 1 to 1000000\n"},
      {{"-c", "2", "-p", "-1", "dev1", "RXR"},
       "ombrel-send: --period: '-1' is not a time from 0 to 3600000 ms (a number of milliseconds, or with a unit: 500ms, 2s, 1m)\n"},
      {{"-c", "2", "-p", "1h1", "dev1", "RXR"},
       "ombrel-send: --period: '1h1' is not a time from 0 to 3600000 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    RunResult run = Send(c.args);
    EXPECT_EQ(run.exit.status, 2);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.errors.substr(0, c.error.size()), c.error);
  }
  EXPECT_TRUE(devices_[0]->frames().empty());
}

TEST_F(SendTest, HelpAndVersionGoToStandardOutput) {
  RunResult help = Send({"--help"});
  EXPECT_EQ(help.output.rfind("usage: ombrel-send [OPTIONS] DEVICE [COMMAND...]\n", 0), 0u)
      << help.output;
  EXPECT_NE(help.output.find("\n  -t, --timeout MS     reply timeout per frame, in ms (default 4000; 500ms, 2s)\n"),
            std::string::npos);
  EXPECT_NE(help.output.find("\n  -r, --retries N      resend a frame that got no reply"),
            std::string::npos);
  const std::string end = "3 all answered, some failed a check.\n";
  ASSERT_GE(help.output.size(), end.size());
  EXPECT_EQ(help.output.substr(help.output.size() - end.size()), end);
  RunResult version = Send({"--version"});
  EXPECT_EQ(version.output, "ombrel-send " OMBREL_VERSION "\n");
  for (const RunResult& run : {help, version}) {
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(run.exit.status, 0);
  }
}

TEST_F(SendTest, PatternsMatchNamesAndANameWithPatternCharactersMatchesItself) {
  SKIP_UNDER_WINE_FOR_LOOPBACK();
  Add("dev[1]", Echo("a"));
  Add("lab-1", Echo("b"));
  Add("lab-2", Echo("c"));
  Add("lab-10", Echo("d"));
  struct Case {
    std::vector<std::string> args;
    std::string output;
  } cases[] = {
      // Written as a pattern: the line names its device, however many match.
      {{"dev[1]", "X"}, "dev[1]\tXa\n"},
      {{"lab-?", "X"}, "lab-1\tXb\nlab-2\tXc\n"},
      {{"lab-[12]*", "X"}, "lab-1\tXb\nlab-2\tXc\nlab-10\tXd\n"},
      {{"--", "lab-1", "-X"}, "-Xb\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    RunResult run = Send(c.args);
    EXPECT_EQ(run.output, c.output);
    EXPECT_EQ(run.exit.status, 0);
  }
}

// GNU rules: options anywhere, "--" ends them and is not sent, what
// follows it is sent even when it starts with '-'.
TEST_F(SendTest, OptionsStandAnywhereAndDoubleDashEndsThem) {
  SKIP_UNDER_WINE_FOR_LOOPBACK();
  FakeDevice& dev = Add("dev1", Echo("!"));
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> commands;  // sent, in order
  } cases[] = {
      {{"dev1", "RXR", "-t", "500"}, {"RXR"}},
      {{"dev1", "RXR", "--timeout=500", "SYR", "-r", "1"}, {"RXR", "SYR"}},
      {{"dev1", "A", "--", "-t", "B"}, {"A", "-t", "B"}},
      {{"-t", "500", "--", "dev1", "--", "--json"}, {"--", "--json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::size_t before = dev.frames().size();
    char letter = LetterAfter(dev.frames());
    RunResult run = Send(c.args);
    EXPECT_EQ(run.exit.status, 0) << run.errors;
    std::string output;
    std::vector<std::string> frames;
    for (const std::string& command : c.commands) {
      output += command + "!\n";
      frames.push_back(FrameFor(letter++, command));
    }
    EXPECT_EQ(run.output, output);
    std::vector<std::string> got = dev.frames();
    EXPECT_EQ(std::vector<std::string>(got.begin() + static_cast<long>(before), got.end()), frames);
  }
  // The timeout given after the command is the one that counts.
  Add("mute", Silent());
  RunResult run = Send({"mute", "RXR", "--json", "-t", "300"});
  EXPECT_EQ(run.exit.status, 1);
  nlohmann::json object = nlohmann::json::parse(run.output);
  EXPECT_EQ(object["command"], "RXR");
  EXPECT_GE(object["elapsed_ms"].get<long>(), 300);
  EXPECT_LT(object["elapsed_ms"].get<long>(), 4000);
}

TEST_F(SendTest, ListPrintsTheMatchedRecordsAndSendsNothing) {
  SKIP_UNDER_WINE_FOR_LOOPBACK();
  FakeDevice& one = Add("lab-1", Echo("a"));
  FakeDevice& two = Add("lab-2", Echo("b"));
  Add("other", Echo("c"));
  std::string ports = "\t" + std::to_string(one.rport()) + "\t" + std::to_string(wport_) + "\n";
  std::string labs = "lab-1\t127.0.0.11" + ports + "lab-2\t127.0.0.12" + ports;
  struct Case {
    std::vector<std::string> args;
    std::string output;
  } cases[] = {
      {{"--list"}, labs + "other\t127.0.0.13" + ports},
      {{"--list", "lab-*"}, labs},
      {{"lab-2", "--list"}, "lab-2\t127.0.0.12" + ports},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    RunResult run = Send(c.args);
    EXPECT_EQ(run.exit.status, 0);
    EXPECT_EQ(run.output, c.output);
    EXPECT_EQ(run.errors, "");
  }
  EXPECT_TRUE(one.frames().empty());
  EXPECT_TRUE(two.frames().empty());
}

// Days from 1970-01-01 to a date of the Gregorian calendar.
long long DaysSince1970(int year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  long long era = (year >= 0 ? year : year - 399) / 400;
  long long yearOfEra = year - era * 400;
  long long dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  long long dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

// Milliseconds since 1970 from "YYYY-MM-DDTHH:MM:SS.mmmZ", or -1 when the
// text is not in that form.
long long ParseUtcMs(const std::string& text) {
  std::tm parts{};
  int ms = -1;
  char zone = 0;
  int used = 0;
  if (text.size() != 24 ||
      std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c%n", &parts.tm_year, &parts.tm_mon,
                  &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &ms, &zone,
                  &used) != 8 ||
      used != 24 || zone != 'Z' || text[4] != '-' || text[7] != '-' || text[13] != ':' ||
      text[16] != ':' || text[19] != '.')
    return -1;
  long long seconds = DaysSince1970(parts.tm_year, parts.tm_mon, parts.tm_mday) * 86400 +
                      parts.tm_hour * 3600 + parts.tm_min * 60 + parts.tm_sec;
  return seconds * 1000 + ms;
}

long long UnixMsNow() {
  return std::chrono::duration_cast<milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(SendTimeTest, TheParserTakesRfc3339UtcWithMillisecondsOnly) {
  EXPECT_EQ(ParseUtcMs("1970-01-01T00:00:00.000Z"), 0);
  EXPECT_EQ(ParseUtcMs("2026-12-31T09:36:24.105Z"), 1798709784105LL);
  EXPECT_EQ(ParseUtcMs("2024-02-29T23:59:59.999Z"), 1709251199999LL);
  for (const char* wrong : {"2026-12-31T09:36:24Z", "2026-12-31 09:36:24.105Z",
                            "2026-12-31T09:36:24.105+00:00", "2026-12-31T09:36:24.1050"})
    EXPECT_EQ(ParseUtcMs(wrong), -1) << wrong;
}

TEST_F(SendTest, JsonTimeIsWhenEachExchangeEndedInUtc) {
  SKIP_UNDER_WINE_FOR_LOOPBACK();
  Add("dev1", FakeDevice::Answering("OK"));
  Add("dev2", Silent());
  long long before = UnixMsNow();
  RunResult run = Send({"--json", "-t", "400", "dev*", "RXR"});
  long long after = UnixMsNow();
  std::size_t newline = run.output.find('\n');
  ASSERT_NE(newline, std::string::npos) << run.output;
  nlohmann::json answered = nlohmann::json::parse(run.output.substr(0, newline));
  nlohmann::json silent = nlohmann::json::parse(run.output.substr(newline + 1));
  long long answeredAt = ParseUtcMs(answered["time"].get<std::string>());
  long long silentAt = ParseUtcMs(silent["time"].get<std::string>());
  // Whole milliseconds: the clock's reading may be cut to one below "before".
  EXPECT_GE(answeredAt, before - 1) << answered["time"];
  EXPECT_GE(silentAt, before + 400) << silent["time"];
  EXPECT_LE(silentAt, after) << silent["time"];
  EXPECT_LT(answeredAt, silentAt);
}

TEST_F(SendTest, DevicesAtOneAddressAndReplyPortAreRefused) {
  FakeDevice& dev = Add("dev1", FakeDevice::Answering("OK"));
  // "dev1 ADDRESS RPORT WPORT": the same address and reply port for the twin.
  std::string address = list_.substr(5, list_.find(' ', 5) - 5);
  dir_.Write("devlist.txt", list_ + "twin " + address + " " + std::to_string(dev.rport()) + " " +
                                std::to_string(wport_) + "\n");
  RunResult run = Send({"*", "RXR"});
  EXPECT_EQ(run.exit.status, 2);
  EXPECT_EQ(run.errors, "ombrel-send: devices 'dev1' and 'twin' are both at " + address +
                            " with replies to port " + std::to_string(wport_) +
                            ": their replies could not be told apart\n");
  EXPECT_TRUE(dev.frames().empty());
  // One of them alone is fine.
  EXPECT_EQ(Send({"twin", "RXR"}).output, "OK\n");
}

// Replies are told apart by their address and the port they come to: two
// devices at one address with replies to ports of their own are served at
// once, each its own answers, in one run and under the same letters.
TEST_F(SendTest, DevicesAtOneAddressWithReplyPortsOfTheirOwnAreToldApart) {
  SKIP_UNDER_WINE_FOR_LOOPBACK();
  const char* address = "127.0.0.21";
  FakeDevice one(Echo(" from one"), FreeUdpPort(), address);
  FakeDevice two(Echo(" from two"), FreeUdpPort(), address);
  auto Record = [address](const char* name, const FakeDevice& device) {
    return std::string(name) + " " + address + " " + std::to_string(device.rport()) + " " +
           std::to_string(device.wport()) + "\n";
  };
  dir_.Write("devlist.txt", Record("one", one) + Record("two", two));
  RunResult run = Send({"*", "A", "B"});
  EXPECT_EQ(run.output, "one\tA from one\ntwo\tA from two\none\tB from one\ntwo\tB from two\n");
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(run.exit.status, 0);
  EXPECT_EQ(one.frames(), (std::vector<std::string>{FrameFor('a', "A"), FrameFor('b', "B")}));
  EXPECT_EQ(two.frames(), (std::vector<std::string>{FrameFor('a', "A"), FrameFor('b', "B")}));
}

TEST_F(SendTest, AReceivingPortHeldByAnotherProgramStopsEverything) {
  FakeDevice& dev = Add("dev1", FakeDevice::Answering("OK"));
  int holder = BoundUdpSocket("0.0.0.0", wport_);
  ASSERT_GE(holder, 0);
  RunResult run = Send({"dev1", "RXR"});
  CloseUdpSocket(holder);
  EXPECT_EQ(run.exit.status, 2);
  EXPECT_EQ(run.errors, "ombrel-send: cannot open reply port " + std::to_string(wport_) +
                            " (WPORT of 'dev1'): Address already in use\n");
  EXPECT_TRUE(dev.frames().empty());
}

// Each port is an open file; past the hard limit nothing is sent and the
// operator is told which limit to raise.
TEST_F(SendTest, PortsPastTheOpenFileLimitStopEverythingWithAHint) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows sets no limit on the sockets a process holds";
#endif
  const std::string prlimit = "/usr/bin/prlimit";
  if (access(prlimit.c_str(), X_OK) != 0) GTEST_SKIP() << "needs " << prlimit;
  std::string list;
  for (int i = 0; i < 40; ++i)
    list += "dev" + std::to_string(i) + " 127.0.0." + std::to_string(100 + i) + " " +
            std::to_string(FreeUdpPort()) + " " + std::to_string(FreeUdpPort()) + "\n";
  dir_.Write("devlist.txt", list);
  RunResult run = RunWithArgs(prlimit, dir_.path(), {"--nofile=32:32", SendPath(), "*", "RXR"});
  EXPECT_EQ(run.exit.status, 2);
  EXPECT_NE(run.errors.find(": Too many open files\nEach port the devices use takes an open "
                            "file: raise the limit on open files (ulimit -n).\n"),
            std::string::npos)
      << run.errors;
  EXPECT_TRUE(std::regex_search(run.errors,
                                std::regex("^ombrel-send: cannot open (reply|sending) port [0-9]+ "
                                           "\\((WPORT|RPORT) of 'dev[0-9]+'\\): ")))
      << run.errors;
  EXPECT_EQ(run.output, "");
}

TEST_F(SendTest, FailedSendsNameTheirReason) {
  // Ports of the test's own even where nothing is sent: the reply port is bound.
  const std::string oddPort = std::to_string(FreeUdpPort());
  dir_.Write("devlist.txt", "odd 192.168.1.300 " + oddPort + " " + std::to_string(FreeUdpPort()) +
                                "\nbcast 127.255.255.255 " + std::to_string(FreeUdpPort()) + " " +
                                std::to_string(wport_) + "\n");
  // Nothing went out: the status says so, as for any run that sent nothing.
  RunResult odd = Send({"odd", "RXR"});
  EXPECT_EQ(odd.exit.status, 2);
  EXPECT_EQ(odd.errors, "odd: WARNING: cannot send to 192.168.1.300:" + oddPort +
                            ": not a dotted-decimal IPv4 address\n"
                            "odd: ERROR: UDP reply timeout reached\n");
  RunResult bcast = Send({"bcast", "RXR"});
  EXPECT_EQ(bcast.exit.status, 2);
  EXPECT_NE(bcast.errors.find(": Permission denied\nbcast: ERROR: UDP reply timeout reached\n"),
            std::string::npos)
      << bcast.errors;
  // No frame went out, so none carried a letter.
  RunResult json = Send({"--json", "odd", "RXR"});
  nlohmann::json object = nlohmann::json::parse(json.output);
  EXPECT_TRUE(object["letter"].is_null()) << json.output;
  EXPECT_EQ(object["ok"], false);
  EXPECT_EQ(object["error"], "not a dotted-decimal IPv4 address");
}

TEST_F(SendTest, DatagramsFromStrangersAreNotReplies) {
  SKIP_UNDER_WINE_FOR_LOOPBACK();
  int wport = wport_;
  Add("dev1", [wport](FakeDevice& device, std::string_view datagram, int) {
    FrameView frame;
    if (ParseFrame(datagram, &frame) != FrameStatus::kGood) return;
    // On one CPU, loopback datagrams reach a socket in the order sent.
    OneCpu pinned;
    SendDatagram("127.0.0.40", "127.0.0.1", wport, BuildReply(frame.letter, "FAKE"));
    device.Send(BuildReply(frame.letter, "REAL"));
  });
  RunResult run = Send({"dev1", "RXR"});
  EXPECT_EQ(run.output, "REAL\n");
  EXPECT_NE(run.errors.find("ombrel-send: WARNING: dropped a datagram from 127.0.0.40:"),
            std::string::npos);
  EXPECT_EQ(run.exit.status, 0);
}

// At a terminal, device bytes are shown, not obeyed; piped they are exact.
TEST_F(SendTest, PayloadsAtATerminalAreShownInAVisibleForm) {
  if (!NoTerminalReason().empty()) GTEST_SKIP() << NoTerminalReason();
  Add("dev1", FakeDevice::Answering("\x1b]0;t\x07\x9b 23.5 \xc2\xb0"
                                    "C"));
  ChildProcess terminal(SendPath(), dir_.path(), {"dev1", "RXR"}, ChildIo::kTerminal);
  terminal.ReadToEnd(seconds(5));
  EXPECT_EQ(terminal.Wait(seconds(5)).status, 0);
  EXPECT_EQ(terminal.output(),
            "\\x1b]0;t\\x07\\x9b 23.5 \xc2\xb0"
            "C\r\n");
  EXPECT_EQ(Send({"dev1", "RXR"}).output,
            "\x1b]0;t\x07\x9b 23.5 \xc2\xb0"
            "C\n");
}

// ombrel-sim serving `count` devices from `address` on, every
// `silentEvery`th silent (0: none), its device list written as devlist.txt.
class SimulatedFleet {
 public:
  SimulatedFleet(const TempDir& dir, const std::string& address, int count, int silentEvery = 0,
                 const std::vector<std::string>& faults = {}) {
    std::vector<std::string> args{"--address", address,
                                  "--rport",   std::to_string(FreeUdpPort()),
                                  "--wport",   std::to_string(FreeUdpPort()),
                                  "--devices", std::to_string(count),
                                  "--devlist", "devlist.txt",   "--quiet"};
    if (silentEvery > 0) args.insert(args.end(), {"--silent-every", std::to_string(silentEvery)});
    args.insert(args.end(), faults.begin(), faults.end());
    process_ = std::make_unique<ChildProcess>(SimulatorPath(), dir.path(), args);
    if (!process_->ReadUntil("listening on", kStartLimit)) {
      process_->ReadToEnd(seconds(5));
      ADD_FAILURE() << "ombrel-sim did not start: " << process_->errors();
    }
  }

 private:
  std::unique_ptr<ChildProcess> process_;
};

// The name ombrel-sim gives device `i` of `count` (from 1).
std::string SimName(int i, int count) {
  std::string digits = std::to_string(i);
  return "sim-" + std::string(std::to_string(count).size() - digits.size(), '0') + digits;
}

// -c against a device that ignores every second frame: each exchange
// printed as it ends, then the loss and round trips, as fping's -c writes them.
TEST(SendWithSimulatorTest, ACountSummarisesLossAndRoundTrips) {
  TempDir dir;
  SimulatedFleet fleet(dir, DeviceAddress(), 1, 0, {"--drop-every", "2"});
  RunResult run = RunWithArgs(SendPath(), dir.path(), {"-c", "10", "-p", "200", "-t", "300", "*", "RXR"});
  EXPECT_EQ(run.exit.status, 1) << "an exchange without a reply counts as today";
  std::string five;
  for (int i = 0; i < 5; ++i) five += "sim\t" + std::string(kSimulatorVersion) + "\n";
  EXPECT_EQ(run.output, five);
  std::string timeouts;
  for (int i = 0; i < 5; ++i) timeouts += "sim: ERROR: UDP reply timeout reached\n";
  ASSERT_EQ(run.errors.compare(0, timeouts.size(), timeouts), 0) << run.errors;
  std::string summary = run.errors.substr(timeouts.size());
  EXPECT_TRUE(std::regex_match(summary, std::regex(std::string("sim : xmt/rcv/%loss = 10/5/50%, min/avg/max = ") +
                                                   kRtt + "/" + kRtt + "/" + kRtt + "\n")))
      << summary;

  RunResult json = RunWithArgs(SendPath(), dir.path(),
                               {"--json", "-c", "4", "-p", "200", "-t", "200", "*", "RXR"});
  std::vector<nlohmann::json> objects;
  for (std::size_t at = 0; at < json.output.size();) {
    std::size_t end = json.output.find('\n', at);
    objects.push_back(nlohmann::json::parse(json.output.substr(at, end - at)));
    at = end + 1;
  }
  ASSERT_EQ(objects.size(), 5u) << json.output;
  std::string letters, oks;
  for (int i = 0; i < 4; ++i) {
    letters += objects[i]["letter"].get<std::string>();
    oks += objects[i]["ok"].get<bool>() ? "+" : "-";
  }
  // The run goes on from the letters the runs before it left.
  ASSERT_EQ(letters.size(), 4u);
  std::string consecutive;
  for (int i = 0; i < 4; ++i) consecutive += static_cast<char>('a' + (letters[0] - 'a' + i) % 26);
  EXPECT_EQ(letters, consecutive) << "each exchange of a series has a letter of its own";
  EXPECT_EQ(oks, "+-+-");
  const nlohmann::json& total = objects[4];
  EXPECT_EQ(total["device"], "sim");
  EXPECT_EQ(total["sent"], 4);
  EXPECT_EQ(total["received"], 2);
  EXPECT_EQ(total["loss_percent"], 50.0);
  double min = total["min_ms"], avg = total["avg_ms"], max = total["max_ms"];
  EXPECT_GT(min, 0);
  EXPECT_LE(min, avg);
  EXPECT_LE(avg, max);
  EXPECT_EQ(json.errors, "sim: ERROR: UDP reply timeout reached\n"
                         "sim: ERROR: UDP reply timeout reached\n");
}

// 3,000 devices at once, one in five silent, over one reply port: every
// reply that came is printed, in device order, and every silent device has
// its timeout line. That the silent ones cost one timeout in all, and how
// many frames go out at once, the engine's own tests check on their clock.
TEST(SendWithSimulatorTest, ManySilentDevicesLoseNoReply) {
  SKIP_UNDER_WINE_FOR_LOOPBACK();
  constexpr int kDevices = 3000;
  TempDir dir;
  SimulatedFleet fleet(dir, "127.0.16.1", kDevices, 5);
  RunResult run = RunWithArgs(SendPath(), dir.path(), {"-t", "4000", "*", "RXR"}, {}, seconds(60));
  ASSERT_TRUE(run.exit.exited);
  EXPECT_EQ(run.exit.status, 1);
  std::string answered, silent;
  for (int i = 1; i <= kDevices; ++i) {
    if (i % 5 != 0) {
      answered += SimName(i, kDevices) + "\t" + kSimulatorVersion + "\n";
    } else {
      silent += SimName(i, kDevices) + ": ERROR: UDP reply timeout reached\n";
    }
  }
  EXPECT_EQ(run.output, answered);
  EXPECT_EQ(run.errors, silent);
}

// 2,000 frames at 1,000 a second: the last cannot leave before 1.999 s
// after the first, and none is lost. (The spacing of each frame is exact in
// the engine's own tests.)
TEST(SendWithSimulatorTest, ARateStretchesTheFramesOverTheirTimeAndLosesNothing) {
  SKIP_UNDER_WINE_FOR_LOOPBACK();
  constexpr int kDevices = 100;
  TempDir dir;
  SimulatedFleet fleet(dir, "127.0.32.1", kDevices);
  std::vector<std::string> args{"--rate", "1000", "*"};
  args.insert(args.end(), 20, "RXR");
  auto start = std::chrono::steady_clock::now();
  RunResult run = RunWithArgs(SendPath(), dir.path(), args, {}, seconds(60));
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(run.exit.status, 0) << run.errors;
  std::string once;
  for (int i = 1; i <= kDevices; ++i) once += SimName(i, kDevices) + "\t" + kSimulatorVersion + "\n";
  std::string all;
  for (int command = 0; command < 20; ++command) all += once;
  EXPECT_EQ(run.output, all);
  EXPECT_EQ(run.errors, "");
  EXPECT_GE(took, 1.9);
}

// A line read is a line sent: its answers are out before the next line
// is written, one device or many, so ombrel-send can be a coprocess.
TEST(SendWithSimulatorTest, LinesFromAPipeHeldOpenAreAnsweredAsTheyCome) {
  for (int count : {1, 3}) {
    SCOPED_TRACE(count);
    if (count > 1) SKIP_UNDER_WINE_FOR_LOOPBACK();
    TempDir dir;
    SimulatedFleet fleet(dir, count == 1 ? DeviceAddress() : "127.0.33.1", count);
    ChildProcess send(SendPath(), dir.path(), {"-t", "5000", "*"});
    std::string version, rebooting;
    for (int i = 1; i <= count; ++i) {
      // A pattern names each line's device, however many it matches.
      std::string prefix = (count > 1 ? SimName(i, count) : "sim") + "\t";
      version += prefix + kSimulatorVersion + "\n";
      rebooting += prefix + "REBOOTING\n";
    }
    ASSERT_TRUE(send.Write("RXR\n"));
    ASSERT_TRUE(send.ReadUntil(version, seconds(10))) << send.output();
    EXPECT_EQ(send.output(), version);
    ASSERT_TRUE(send.Write("SYR\n"));
    ASSERT_TRUE(send.ReadUntil(rebooting, seconds(10))) << send.output();
    send.CloseInput();
    ExitResult exit = send.Wait(seconds(10));
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(send.output(), version + rebooting);
  }
}

}  // namespace

namespace {

// With --json, a coprocess gets one object for each line it writes, even
// for a command that got no reply, so that a reader waiting for its line is
// never left waiting.
TEST_F(SendTest, JsonAsACoprocessAnswersEveryLineWritten) {
  Add("dev1", [](FakeDevice& device, std::string_view datagram, int index) {
    FrameView frame;
    if (index != 1 && ParseFrame(datagram, &frame) == FrameStatus::kGood)
      device.Send(BuildReply(frame.letter, std::string(frame.command)));
  });
  ChildProcess send(SendPath(), dir_.path(), {"--json", "-t", "300", "dev1"});
  std::string lines;
  for (const char* command : {"ONE", "TWO", "THREE"}) {
    ASSERT_TRUE(send.Write(std::string(command) + "\n"));
    // The next line goes in only once this one's object is out.
    ASSERT_TRUE(send.ReadUntil("\"command\":\"" + std::string(command) + "\"", seconds(10)))
        << send.output();
    ASSERT_TRUE(send.ReadUntil("}\n", seconds(10)));
  }
  send.CloseInput();
  EXPECT_EQ(send.Wait(seconds(10)).status, 1);
  std::vector<nlohmann::json> objects;
  for (std::size_t at = 0, end; (end = send.output().find('\n', at)) != std::string::npos;
       at = end + 1)
    objects.push_back(nlohmann::json::parse(send.output().substr(at, end - at)));
  ASSERT_EQ(objects.size(), 3u) << send.output();
  EXPECT_EQ(objects[0]["payload"], "ONE");
  EXPECT_EQ(objects[1]["ok"], false);
  EXPECT_EQ(objects[1]["error"], "no reply");
  EXPECT_EQ(objects[2]["payload"], "THREE");
}

}  // namespace
