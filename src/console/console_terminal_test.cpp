// The real console binary at a real pseudo-terminal: keys typed as a
// terminal sends them, what the terminal shows, and what the device got.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device_side.h"
#include "frame_protocol.h"
#include "test_support.h"

namespace {

using namespace std::string_literals;
using std::chrono::milliseconds;
using std::chrono::seconds;

const char kSelect[] = "select > ";
const char kPrompt[] = "OMBL UDP Console > ";
const char kLeft[] = "\x1b[D", kRight[] = "\x1b[C", kUp[] = "\x1b[A", kDown[] = "\x1b[B";
const char kHome[] = "\x1b[H", kEnd[] = "\x1b[F", kDelete[] = "\x1b[3~";
const char kBackspace[] = "\x7f", kCtrlA[] = "\x01", kCtrlE[] = "\x05", kCtrlK[] = "\x0b";
const char kCtrlU[] = "\x15", kCtrlW[] = "\x17", kCtrlC[] = "\x03", kCtrlD[] = "\x04";

class ConsoleTerminalTest : public ConsoleDeviceTest {
 protected:
  void SetUp() override {
    if (!NoTerminalReason().empty()) GTEST_SKIP() << NoTerminalReason();
  }
  void StartConsole() {
    console_ = std::make_unique<ChildProcess>(ConsolePath(), dir_.path(),
                                              std::vector<std::string>{}, ChildIo::kTerminal);
    ASSERT_TRUE(console_->ReadUntil(kSelect, seconds(5))) << console_->output();
  }
  /// Types `keys` and waits until the terminal shows `until`.
  void Type(const std::string& keys, const std::string& until) {
    ASSERT_TRUE(console_->Write(keys));
    ASSERT_TRUE(console_->ReadUntil(until, seconds(5)))
        << "typed " << testing::PrintToString(keys) << ", waiting for "
        << testing::PrintToString(until) << " in " << testing::PrintToString(console_->output());
  }
  /// Waits until the line editor reads the keys itself, then types `keys`:
  /// Ctrl-C before then may come before the editor waits for keys (and only
  /// act at the next one), Ctrl-D would be the terminal's end of file.
  void TypeToTheEditor(const std::string& keys, const std::string& until) {
    ASSERT_TRUE(console_->WaitUntilKeyByKey(seconds(5)));
    Type(keys, until);
  }
  /// Types Ctrl-D to the line editor, on an empty line, and waits until the
  /// console has ended.
  ExitResult EndInput() {
    EXPECT_TRUE(console_->WaitUntilKeyByKey(seconds(5)));
    EXPECT_TRUE(console_->Write(kCtrlD));
    console_->ReadToEnd(seconds(5));
    return console_->Wait(seconds(5));
  }
  /// Chooses "dev" at the selection prompt.
  void Choose() { Type("dev\r", kPrompt); }
  /// The commands of the frames the device received.
  std::vector<std::string> Commands() const { return ReceivedCommands(*device_); }
  void TearDown() override {
    if (console_ != nullptr) console_.reset();
  }
  std::unique_ptr<ChildProcess> console_;
};

TEST_F(ConsoleTerminalTest, EditingKeysChangeOnlyTheLineThatIsSent) {
  StartDevice(FakeDevice::Answering("OK"));
  StartConsole();
  Choose();
  struct Case {
    std::string keys;
    std::string sent;
  } cases[] = {
      {"RZ"s + kLeft + "X", "RXZ"},
      {"XRXR"s + kCtrlA + kDelete, "RXR"},
      {"AB"s + kBackspace + kBackspace + "SYR", "SYR"},
      {"SYRjunk"s + kLeft + kLeft + kLeft + kLeft + kCtrlK, "SYR"},
      {"bc"s + kHome + "a" + kEnd + "d", "abcd"},
      {"bc"s + kCtrlA + "a" + kCtrlE + "d", "abcd"},
      {"garbage"s + kCtrlU + "RXR", "RXR"},
      {"RXR two"s + kCtrlW + "SYR", "RXR SYR"},
      {"ab"s + kLeft + kLeft + kRight + "-", "a-b"},
      // Keys on an empty line add nothing.
      {kCtrlA + std::string(kCtrlE) + kLeft + kRight + kDelete + kBackspace + "RXR", "RXR"},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    TypeToTheEditor(c.keys + "\r", "OK\r");
    ASSERT_TRUE(console_->ReadUntil(kPrompt, seconds(5)));
    expected.push_back(c.sent);
  }
  EXPECT_EQ(Commands(), expected);
  for (const std::string& frame : device_->frames())
    EXPECT_EQ(frame.find('\x1b'), std::string::npos);
}

TEST_F(ConsoleTerminalTest, EachPromptHasItsOwnHistory) {
  StartDevice(FakeDevice::Answering("OK"));
  StartConsole();
  Choose();
  TypeToTheEditor("RXR\r", "OK\r");
  TypeToTheEditor(std::string(kUp) + "\r", "OK\r");  // the same again
  TypeToTheEditor("SYR\r", "OK\r");
  TypeToTheEditor(std::string(kUp) + kUp + "\r", "OK\r");         // two back: RXR, once only
  TypeToTheEditor(std::string(kUp) + kDown + "EMPTY\r", "OK\r");  // Down returns to the new line
  TypeToTheEditor("\r", "OK\r");                                  // the empty line, not kept
  TypeToTheEditor(std::string(kUp) + "\r", "OK\r");               // EMPTY, not the empty line
  TypeToTheEditor("select\r", kSelect);
  // The selection prompt's history holds "dev", not the commands.
  TypeToTheEditor(std::string(kUp) + "\r", kPrompt);
  // And the command prompt's has "select" last, then EMPTY.
  TypeToTheEditor(std::string(kUp) + kUp + "\r", "OK\r");
  EXPECT_EQ(Commands(),
            (std::vector<std::string>{"RXR", "RXR", "SYR", "RXR", "EMPTY", "", "EMPTY", "EMPTY"}));
}

TEST_F(ConsoleTerminalTest, TabCompletesNamesAndCommands) {
  StartDevice(FakeDevice::Answering("OK"));
  dir_.Write("devlist.txt",
             DeviceRecord("dev", *device_) + "lab-one 127.0.0.3 1 2\n" + "lab-two 127.0.0.3 1 2\n");
  StartConsole();
  // Several candidates: the common start, then the list.
  TypeToTheEditor("la\t", "b-");  // the editor redraws only what it added
  TypeToTheEditor("\t", "lab-one  lab-two");
  TypeToTheEditor(std::string(kCtrlU), kSelect);
  // The list is read afresh at each Tab.
  dir_.Write("devlist.txt", DeviceRecord("device-new", *device_));
  TypeToTheEditor("device-\t\r", kPrompt);
  TypeToTheEditor("SY\t\r", "OK\r");
  TypeToTheEditor("FIRMWARE-7\r", "OK\r");
  TypeToTheEditor("FI\t\r", "OK\r");  // a command sent in this run
  EXPECT_EQ(Commands(), (std::vector<std::string>{"SYR", "FIRMWARE-7", "FIRMWARE-7"}));
}

TEST_F(ConsoleTerminalTest, CtrlCAtAPromptDropsTheLineAndGoesOn) {
  StartDevice(FakeDevice::Answering("OK"));
  StartConsole();
  TypeToTheEditor("nothing"s + kCtrlC, kSelect);
  Choose();
  TypeToTheEditor("abc"s + kCtrlC, kPrompt);
  Type("RXR\r", "OK\r");
  // The program goes on reading lines, and ends as usual at the end of input.
  ASSERT_TRUE(console_->ReadUntil(kPrompt, seconds(5)));
  TypeToTheEditor("SYR\r", "OK\r");
  ASSERT_TRUE(console_->ReadUntil(kPrompt, seconds(5)));
  ExitResult exit = EndInput();
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.status, 0);
  EXPECT_EQ(Commands(), (std::vector<std::string>{"RXR", "SYR"}));
}

TEST_F(ConsoleTerminalTest, CtrlCEndsTheWaitAndTheRetryKeepsTheLetter) {
  StartDevice([](FakeDevice& device, std::string_view datagram, int index) {
    FrameView frame;
    if (index > 0 && ParseFrame(datagram, &frame) == FrameStatus::kGood)
      device.Send(BuildReply(frame.letter, "ANSWER"));
  });
  StartConsole();
  Choose();
  ASSERT_TRUE(console_->Write("RXR\r"));
  ASSERT_TRUE(device_->WaitHandled(1, seconds(5)));
  // Within a second of the key, far short of the 4-second timeout.
  Type(kCtrlC, "WARNING: wait for the reply cancelled\r");
  ASSERT_TRUE(console_->ReadUntil("ERROR: UDP reply timeout reached\r", milliseconds(1000)));
  ASSERT_TRUE(console_->ReadUntil(kPrompt, milliseconds(1000)));
  Type("RXR\r", "ANSWER\r");
  EXPECT_EQ(device_->frames(),
            (std::vector<std::string>{FrameFor('a', "RXR"), FrameFor('a', "RXR")}));
}

TEST_F(ConsoleTerminalTest, TheWaitIsShownAndErasedOnTheTerminal) {
  HeldReplies held;  // the reply comes once the wait is shown
  StartDevice(held.Answering("SLOW"));
  StartConsole();
  Choose();
  Type("RXR\r", "waiting for dev (127.0.0.2:" + std::to_string(device_->rport()) + ")... ");
  held.Release();
  // Erased before the payload is shown.
  Type("", "\r\x1b[KSLOW\r");
}

// A device that has not answered since it was chosen: after its first
// timeout the terminal is told, once, which port the replies come to and
// where the firewall rules are.
TEST_F(ConsoleTerminalTest, TheFirstTimeoutBeforeAnyReplyHintsAtTheFirewall) {
  StartDevice([](FakeDevice&, std::string_view, int) {});
  StartConsole();
  Choose();
  const std::string hint = "hint: no reply yet; replies come to UDP port " +
                           std::to_string(device_->wport()) +
                           " (WPORT), not to the port a frame left from, and a firewall may "
                           "drop them: see FIREWALLS in ombrel-console(1), or "
                           "docs/troubleshooting.md";
  ASSERT_TRUE(console_->Write("RXR\r"));
  ASSERT_TRUE(console_->ReadUntil("ERROR: UDP reply timeout reached\r", seconds(10)));
  ASSERT_TRUE(console_->ReadUntil(hint, seconds(5))) << console_->output();
  ASSERT_TRUE(console_->ReadUntil(kPrompt, seconds(5)));
  ASSERT_TRUE(console_->Write("SYR\r"));
  ASSERT_TRUE(console_->ReadUntil("ERROR: UDP reply timeout reached\r", seconds(10)));
  ASSERT_TRUE(console_->ReadUntil(kPrompt, seconds(5)));
  const std::string& shown = console_->output();
  EXPECT_EQ(shown.find(hint), shown.rfind(hint)) << "the hint is given once";
}

TEST_F(ConsoleTerminalTest, CtrlDOnAnEmptyLineEndsTheProgramAtEitherPrompt) {
  StartDevice(FakeDevice::Answering("OK"));
  for (bool chosen : {false, true}) {
    SCOPED_TRACE(chosen ? "command prompt" : "selection prompt");
    StartConsole();
    if (chosen) Choose();
    ExitResult exit = EndInput();
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 0);
    const std::string& shown = console_->output();
    EXPECT_EQ(shown.substr(shown.size() - 2), "\r\n");  // \n through the terminal's own \r\n
  }
  EXPECT_TRUE(device_->frames().empty());
}

TEST_F(ConsoleTerminalTest, AnOverlongTypedLineIsRejectedAsWhenPiped) {
  StartDevice(FakeDevice::Answering("OK"));
  StartConsole();
  const char rejected[] = "ERROR: input line longer than 999 characters, ignored\r";
  Type(std::string(1500, 'n') + "\r", rejected);
  Choose();
  Type(std::string(1500, 'c') + "\r", rejected);
  ASSERT_TRUE(console_->ReadUntil(kPrompt, seconds(5)));
  Type(std::string(74, 'c') + "\r", "ERROR: command longer than 73 characters, not sent\r");
  Type("RXR\r", "OK\r");
  EXPECT_EQ(Commands(), (std::vector<std::string>{"RXR"}));
}

// Replies that would drive the terminal, one per command: the payload
// each sends, and what the terminal must show instead.
struct HostileReply {
  std::string payload;
  std::string shown;
  std::string raw;  // what must never reach the terminal
};
const HostileReply kHostile[] = {
    {"\x1b]0;pwned\x07", "\\x1b]0;pwned\\x07", "\x1b]0;"},
    {"\x1b[2Jgone", "\\x1b[2Jgone", "\x1b[2J"},
    {"\x1b]52;c;SGVsbG8=\x07", "\\x1b]52;c;SGVsbG8=\\x07", "\x1b]52"},
    {"a\x9b"
     "31mred",
     "a\\x9b31mred", "\x9b"},
    {"a\xc2\x9b"
     "31mred",
     "a\\u009b31mred", "\xc2\x9b"},
    {"lone \xff byte", "lone \\xff byte", "\xff"},
    {"bell\x07", "bell\\x07", "bell\x07"},
    {"tab\there", "tab\\there", "tab\t"},
    {"del\x7f", "del\\x7f", "del\x7f"},
    {"23.5 \xc2\xb0"
     "C",
     "23.5 \xc2\xb0"
     "C",
     ""},
};

TEST_F(ConsoleTerminalTest, DeviceBytesAreShownNotObeyed) {
  StartDevice([](FakeDevice& device, std::string_view datagram, int index) {
    FrameView frame;
    if (ParseFrame(datagram, &frame) == FrameStatus::kGood && index < 10)
      device.Send(BuildReply(frame.letter, kHostile[index].payload));
  });
  // A device list from elsewhere may hold controls too.
  dir_.Write("devlist.txt", DeviceRecord("dev", *device_) + "evil\x1b[2J 127.0.0.3 1 2\n");
  StartConsole();
  Type("list\r", "evil\\x1b[2J\t127.0.0.3");
  Choose();
  for (const HostileReply& reply : kHostile) {
    SCOPED_TRACE(reply.shown);
    std::size_t from = console_->output().size();
    Type("C\r", reply.shown + "\r");
    ASSERT_TRUE(console_->ReadUntil(kPrompt, seconds(5)));
    if (!reply.raw.empty()) {
      EXPECT_EQ(console_->output().find(reply.raw, from), std::string::npos);
    }
  }
  EXPECT_EQ(console_->output().find("\x1b[2J"), std::string::npos);
}

// A dropped reply's text is device bytes too: its warning shows them in
// the same visible form as a payload.
TEST_F(ConsoleTerminalTest, DroppedRepliesAreShownNotObeyed) {
  StartDevice([](FakeDevice& device, std::string_view datagram, int) {
    FrameView frame;
    if (ParseFrame(datagram, &frame) != FrameStatus::kGood) return;
    device.Send(
        "z\x1b[2J\x07"
        "ALARM\r\0"s);  // another letter: held, then dropped
    device.Send(BuildReply(frame.letter, "OK"));
  });
  StartConsole();
  Choose();
  Type(
      "C\r",
      "WARNING: dropped a reply that carried another letter: \"z\\x1b[2J\\x07ALARM\\r\"\r\r\nOK\r");
  EXPECT_EQ(console_->output().find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(console_->output().find('\x07'), std::string::npos);
}

}  // namespace
