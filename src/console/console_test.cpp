// End-to-end tests: the real console binary, its real stdin and stdout, a
// device list in a temp directory, and a fake device on 127.0.0.2.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "device_list.h"
#include "device_side.h"
#include "frame_protocol.h"
#include "test_support.h"

namespace {

using namespace std::string_literals;
using namespace console_text;
using std::chrono::milliseconds;
using std::chrono::seconds;

using ConsoleTest = ConsoleDeviceTest;

// The line for the stale reply "LATE" under letter "a", dropped before a send.
const std::string kStaleLate =
    "WARNING: dropped a stale reply queued before sending: \"aLATE#78\r\"\r\n";

TEST_F(ConsoleTest, WholeSessionTranscript) {
  StartDevice(FakeDevice::Answering("V1.0"));
  RunResult run = Run("list\ndev\nRXR\nlist\n\nexit\n");
  ASSERT_TRUE(run.exit.exited);
  EXPECT_EQ(run.exit.status, 0);
  std::string r = std::to_string(device_->rport()), w = std::to_string(device_->wport());
  EXPECT_EQ(run.output, kSelectionHelp + "select > "s + kListHeader + "dev\t" + kDevice + "\t" + r +
                            "\t" + w + "\r\n" + "select > " +
                            Chosen(kDevice, device_->rport(), device_->wport()) + kPrompt +
                            "V1.0\r\n" + kPrompt + "V1.0\r\n" + kPrompt + "V1.0\r\n" + kPrompt);
  // "list" at the command prompt is a command; the empty line is one too.
  EXPECT_EQ(device_->frames(),
            (std::vector<std::string>{"$aRXR#A2\r\0"s, FrameFor('b', "list"), "$c#9C\r\0"s}));
}

TEST_F(ConsoleTest, SequenceLetterRunsThroughTheAlphabetAndWraps) {
  // The device answers each frame with its letter as the payload.
  StartDevice([](FakeDevice& device, std::string_view datagram, int) {
    FrameView frame;
    if (ParseFrame(datagram, &frame) == FrameStatus::kGood)
      device.Send(BuildReply(frame.letter, std::string(1, frame.letter)));
  });
  std::string input = "dev\n", expected = UpToPrompt();
  const std::string letters = "abcdefghijklmnopqrstuvwxyzab";
  for (char letter : letters) {
    input += "X\n";
    expected += std::string(1, letter) + "\r\n" + kPrompt;
  }
  RunResult run = Run(input + "exit\n");
  EXPECT_EQ(run.output, expected);
  ASSERT_EQ(device_->frames().size(), letters.size());
  for (std::size_t i = 0; i < letters.size(); ++i) EXPECT_EQ(device_->frames()[i][1], letters[i]);
}

// Replies that break the rules are still printed, after their warnings.
// In the first case the reply carries "a" while "b" waits, 8 s after the
// frame under "a" went out unanswered: "a" is owed nothing by then, and its
// reply, held, answers at the deadline (sooner it would be late). The
// device stays silent for the command under "a" and the first try of the
// one under "b".
TEST_F(ConsoleTest, SequenceAndChecksumWarnings) {
  struct Case {
    std::string reply;   // sent for every frame, whatever its letter
    std::string first;   // printed for the first command (letter "a"); empty: not answered
    std::string second;  // printed for the second's retry (letter "b")
  } cases[] = {
      {"aOK#04\r\0"s, "",
       "WARNING: packet sequence numbers do not match! Sent seqnum: 0x62 Reply seqnum: 0x61\r\n"
       "WARNING: bad packet checksum! 0x04 0x03\r\n"
       "OK\r\n"},
      {"aOK#04\r\0"s, "OK\r\n", ""},
      {"a#9E\0"s, "\r\n", ""},
      // No "#": the payload runs to the end, the carried checksum is 0.
      {"aOK\r\0"s, "WARNING: bad packet checksum! 0x00 0xF7\r\nOK\r\r\n", ""},
      // Lower-case digits read as 0.
      {"aOK#0e\0"s, "WARNING: bad packet checksum! 0x00 0x04\r\nOK\r\n", ""},
      // Text ends at the first NUL; no final NUL at all is the bytes received.
      {"aOK#04\0junk#FF"s, "OK\r\n", ""},
      {"aOK#04"s, "OK\r\n", ""},
      // A reply of one NUL byte has letter 0x00 and an empty payload.
      {"\0"s,
       "WARNING: packet sequence numbers do not match! Sent seqnum: 0x61 Reply seqnum: 0x00\r\n"
       "WARNING: bad packet checksum! 0x00 0x9E\r\n\r\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    std::string reply = c.reply;
    bool late = !c.second.empty();
    StartDevice([reply, late](FakeDevice& device, std::string_view, int index) {
      if (!late || index >= 2) device.Send(reply);
    });
    RunResult run = Run(late ? "dev\nA\nB\nB\n" : "dev\nA\n");
    std::string printed =
        late ? std::string(kTimeout) + kPrompt + kTimeout + kPrompt + c.second : c.first;
    EXPECT_EQ(run.output, UpToPrompt() + printed + kPrompt + "\r\n");
    EXPECT_EQ(run.exit.status, 0);
  }
}

// A device that answers every command with "aOK#04": the first command's
// answer passes both checks; the second's frame goes under "b", and the
// same reply, held in case one under "b" still comes, answers at the end of
// the wait with both warnings, the checksum expected computed with "b".
TEST_F(ConsoleTest, ADeviceThatAlwaysAnswersUnderOneLetterIsShownWithBothWarnings) {
  StartDevice([](FakeDevice& device, std::string_view, int) { device.Send("aOK#04\r\0"s); });
  RunResult run = Run("dev\nRXR\nRXR\n");
  EXPECT_EQ(run.output,
            UpToPrompt() + "OK\r\n" + kPrompt +
                "WARNING: packet sequence numbers do not match! Sent seqnum: 0x62 Reply seqnum: "
                "0x61\r\n"
                "WARNING: bad packet checksum! 0x04 0x03\r\n"
                "OK\r\n" +
                kPrompt + "\r\n");
  EXPECT_EQ(run.exit.status, 0);
}

// Once the letters wrap, "a" is taken again while its first reply is still
// within its quarantine: a copy of that reply queued before the new frame
// under "a" goes out is stale, never the new frame's answer, however the
// console finds out what was queued before it sent.
TEST_F(ConsoleTest, AnOldReplyQueuedBeforeAReusedLetterIsStaleNotTheAnswer) {
  StartDevice([](FakeDevice& device, std::string_view datagram, int index) {
    FrameView frame;
    if (ParseFrame(datagram, &frame) == FrameStatus::kGood)
      device.Send(BuildReply(frame.letter, "R" + std::to_string(index)));
  });
  ChildProcess console(ConsolePath(), dir_.path());
  console.Write("dev\n");
  for (int i = 0; i < 26; ++i) {
    console.Write("X\n");
    ASSERT_TRUE(console.ReadUntil("R" + std::to_string(i) + "\r\n" + kPrompt, seconds(5))) << i;
  }
  const std::string old = BuildReply('a', "R0");
  device_->Send(old);
  ASSERT_TRUE(WaitReceiveQueued(device_->wport(), seconds(5)));
  console.Write("X\n");
  console.CloseInput();
  console.ReadToEnd(seconds(10));
  std::string output = console.output();
  std::string tail = "R25\r\n"s + kPrompt;
  ASSERT_NE(output.find(tail), std::string::npos) << output;
  EXPECT_EQ(output.substr(output.find(tail) + tail.size()),
            "WARNING: dropped a stale reply queued before sending: \""s + old.c_str() + "\"\r\nR26\r\n" +
                kPrompt + "\r\n");
  ASSERT_EQ(device_->frames().size(), 27u);
  EXPECT_EQ(device_->frames()[26][1], 'a');
}

// One timeout, four seconds: the error, the same letter again, and the
// reply to the lost frame, which comes while the console waits for the next
// line, dropped as stale before the retry goes out, not taken for its own.
TEST_F(ConsoleTest, TimeoutKeepsTheLetterAndDropsTheReplyQueuedBeforeTheRetry) {
  StartDevice([](FakeDevice& device, std::string_view datagram, int index) {
    FrameView frame;
    if (index > 0 && ParseFrame(datagram, &frame) == FrameStatus::kGood)
      device.Send(BuildReply(frame.letter, "FRESH"));
  });
  ChildProcess console(ConsolePath(), dir_.path());
  console.Write("dev\nRXR\n");
  ASSERT_TRUE(console.ReadUntil(kTimeout, seconds(10)));
  device_->Send(BuildReply('a', "LATE"));  // the answer to the lost frame, too late
  ASSERT_TRUE(WaitReceiveQueued(device_->wport(), seconds(5)));
  console.Write("RXR\n");
  console.CloseInput();
  console.ReadToEnd(seconds(10));
  EXPECT_EQ(console.output(),
            UpToPrompt() + kTimeout + kPrompt + kStaleLate + "FRESH\r\n" + kPrompt + "\r\n");
  EXPECT_EQ(device_->frames(), (std::vector<std::string>{"$aRXR#A2\r\0"s, "$aRXR#A2\r\0"s}));
  EXPECT_EQ(console.Wait(seconds(2)).status, 0);
}

// A frame that cannot be sent changes no letter rule: the command that
// timed out before it is still retried under its letter, and the next
// command after that retry is answered takes the next letter.
TEST_F(ConsoleTest, AFailedSendLeavesTheLettersAsTheyWere) {
  StartDevice([](FakeDevice& device, std::string_view datagram, int index) {
    FrameView frame;
    if (index > 0 && ParseFrame(datagram, &frame) == FrameStatus::kGood)
      device.Send(BuildReply(frame.letter, std::string(frame.command)));
  });
  const std::string ports =
      std::to_string(device_->rport()) + " " + std::to_string(device_->wport()) + "\n";
  // A broadcast address: the system refuses the send without SO_BROADCAST.
  dir_.Write("devlist.txt", DeviceRecord("dev", *device_) + "bcast 127.255.255.255 " + ports);
  RunResult run = Run("dev\nONE\nselect\nbcast\nTWO\nTWO\nselect\ndev\nONE\nTHREE\n");
  EXPECT_EQ(device_->frames(), (std::vector<std::string>{FrameFor('a', "ONE"), FrameFor('a', "ONE"),
                                                         FrameFor('b', "THREE")}));
  EXPECT_NE(run.output.find("WARNING: cannot send to 127.255.255.255:"), std::string::npos);
  EXPECT_NE(run.output.find(kPrompt + "ONE\r\n"s + kPrompt + "THREE\r\n" + kPrompt),
            std::string::npos)
      << run.output;
}

// Every reply sent three times: two copies are queued before the next
// frame goes out, and one more arrives while that frame waits, before its
// own reply. Neither answers it, nor is the copy held: its letter was
// answered. Each kind is told once, with its text.
TEST_F(ConsoleTest, DuplicatedRepliesNeverAnswerTheNextCommand) {
  std::string previous;  // the reply to the frame before, for a copy during this wait
  StartDevice([&previous](FakeDevice& device, std::string_view datagram, int) {
    FrameView frame;
    if (ParseFrame(datagram, &frame) != FrameStatus::kGood) return;
    if (!previous.empty()) device.Send(previous);
    std::string reply = BuildReply(frame.letter, std::string(frame.command));
    device.Send(reply);
    device.Send(reply);
    device.Send(reply);
    previous = reply;
  });
  ChildProcess console(ConsolePath(), dir_.path());
  console.Write("dev\nONE\n");
  ASSERT_TRUE(console.ReadUntil("ONE\r\n", seconds(5)));
  ASSERT_TRUE(device_->WaitHandled(1, seconds(5)));  // the copies are queued by now
  console.Write("TWO\n");
  console.CloseInput();
  console.ReadToEnd(seconds(5));
  EXPECT_EQ(
      console.output(),
      UpToPrompt() + "ONE\r\n" + kPrompt +
          "WARNING: dropped 2 stale replies queued before sending, the first: \"aONE#BC\r\"\r\n" +
          "WARNING: dropped a copy of a reply that answered already: \"aONE#BC\r\"\r\n" +
          "TWO\r\n" +
          kPrompt + "\r\n");
}

// Replies with another letter that nothing is owed, while a frame waits:
// the first is held and the wait goes on; the awaited reply answers, or,
// when none comes by the deadline, the held one does, with both warnings.
TEST_F(ConsoleTest, AReplyWithAnotherLetterIsHeldUntilTheAwaitedOneOrTheDeadline) {
  const std::string alarm = "zALARM: door open#FF\r";
  const std::string longText = "q" + std::string(70, 'L') + "#00";
  struct Case {
    const char* what;
    std::vector<std::string> sent;  // for the frame "B" under "b", before its answer, if any
    bool answered;                  // the awaited reply follows them
    std::string shown;              // what the console prints for "B"
  } cases[] = {
      {"one held, then the answer",
       {alarm},
       true,
       "WARNING: dropped a reply that carried another letter: \"" + alarm + "\"\r\nB\r\n"},
      {"three held and dropped: one line with the count and the first",
       {alarm, "xONE#00", "yTWO#00"},
       true,
       "WARNING: dropped 3 replies that carried another letter, the first: \"" + alarm +
           "\"\r\nB\r\n"},
      {"a text longer than 60 characters is cut",
       {longText},
       true,
       "WARNING: dropped a reply that carried another letter: \"" + longText.substr(0, 60) +
           "\"...\r\nB\r\n"},
      {"no answer: the held one answers at the deadline, the later ones dropped",
       {alarm, "xONE#00", "yTWO#00"},
       false,
       "WARNING: dropped 2 replies that carried another letter, the first: \"xONE#00\"\r\n"
       "WARNING: packet sequence numbers do not match! Sent seqnum: 0x62 Reply seqnum: 0x7A\r\n"
       "WARNING: bad packet checksum! 0xFF 0x50\r\n"
       "ALARM: door open\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartDevice([&c](FakeDevice& device, std::string_view datagram, int index) {
      FrameView frame;
      if (ParseFrame(datagram, &frame) != FrameStatus::kGood) return;
      if (index == 1) {
        for (const std::string& text : c.sent) device.Send(text + "\0"s);
        if (!c.answered) return;
      }
      device.Send(BuildReply(frame.letter, std::string(frame.command)));
    });
    RunResult run = Run("dev\nA\nB\nC\n");
    EXPECT_EQ(run.output,
              UpToPrompt() + "A\r\n" + kPrompt + c.shown + kPrompt + "C\r\n" + kPrompt + "\r\n");
  }
}

TEST_F(ConsoleTest, SelectMovesToAnotherDeviceAndKeepsTheLetter) {
  StartDevice(FakeDevice::Answering("FIRST"));
  FakeDevice second(FakeDevice::Answering("SECOND"), FreeUdpPort());
  dir_.Write("devlist.txt", DeviceRecord("dev", *device_) + DeviceRecord("two", second));
  RunResult run = Run("dev\nA\nselect\nselect\ntwo\nB\nselect\ndev\nC\nexit\n");
  EXPECT_EQ(run.output, UpToPrompt() + "FIRST\r\n" + kPrompt + kSeparator + kSelectionHelp +
                            kSelectPrompt + "No such device name.\r\n" + kSelectPrompt +
                            kSeparator + Announce(kDevice, second.rport(), second.wport()) +
                            kPrompt + "SECOND\r\n" + kPrompt + kSeparator + kSelectionHelp +
                            kSelectPrompt + kSeparator +
                            Announce(kDevice, device_->rport(), device_->wport()) + kPrompt +
                            "FIRST\r\n" + kPrompt);
  EXPECT_EQ(run.exit.status, 0);
  ASSERT_EQ(device_->frames().size(), 2u);
  EXPECT_EQ(device_->frames()[0][1], 'a');
  EXPECT_EQ(device_->frames()[1][1], 'c');
  ASSERT_EQ(second.frames().size(), 1u);
  EXPECT_EQ(second.frames()[0], FrameFor('b', "B"));
}

// The console talks to one device at a time, so a device that shares its
// address and reply port with another is chosen like any other, and only
// the device chosen is sent to.
TEST_F(ConsoleTest, DevicesAtOneAddressAndReplyPortAreEachChosen) {
  StartDevice(FakeDevice::Answering("FIRST"));
  FakeDevice twin(FakeDevice::Answering("TWIN"), device_->wport());
  dir_.Write("devlist.txt", DeviceRecord("dev", *device_) + DeviceRecord("twin", twin));
  RunResult run = Run("twin\nB\nexit\n");
  EXPECT_EQ(run.output,
            console_text::Started(kDevice, twin.rport(), twin.wport()) + "TWIN\r\n" + kPrompt);
  EXPECT_EQ(run.exit.status, 0);
  EXPECT_TRUE(device_->frames().empty());
  EXPECT_EQ(twin.frames(), (std::vector<std::string>{FrameFor('a', "B")}));
}

// Listing and lookup, without any device: what each device list file prints.
TEST_F(ConsoleTest, ListingAndLookupOfDeviceListFiles) {
  const std::string longName(40, 'N'), longAddress = "10.20.30.40.50.60.70.80";
  struct Case {
    const char* what;
    std::string contents;  // empty with `missing`: no file at all
    bool missing;
    std::string input;
    std::string output;  // after the selection help
  } cases[] = {
      {"missing file", "", true, "list\nany\nexit\n",
       "select > "s + kListHeader + "FAILED TO OPEN 'devlist.txt'!\r\n" +
           "select > FAILED TO OPEN 'devlist.txt'!\r\nselect > "},
      {"empty file", "", false, "list\nany\n\nexit\n",
       "select > "s + kListHeader + "\t\t\t\r\n" + "select > No such device name.\r\n" +
           "select > No such device name.\r\nselect > "},
      {"records across and within lines", "a 1.1.1.1\n 11\t12 b 2.2.2.2 21 22\r\n\n", false,
       "list\nexit\n",
       "select > "s + kListHeader + "a\t1.1.1.1\t11\t12\r\nb\t2.2.2.2\t21\t22\r\nselect > "},
      {"no final line break", "a 1.1.1.1 11 12", false, "list\nexit\n",
       "select > "s + kListHeader + "a\t1.1.1.1\t11\t12\r\nselect > "},
      {"short last record", "a 1.1.1.1 11 12\nb 2.2.2.2\n", false, "list\nb\nexit\n",
       "select > "s + kListHeader + "a\t1.1.1.1\t11\t12\r\nb\t2.2.2.2\t\t\r\n" +
           "select > ERROR: the record of 'b' in 'devlist.txt' lacks IP ADDRESS, RPORT or "
           "WPORT\r\nselect > "},
      // Piped, the name is written as the file holds it, as the listing writes it.
      {"short last record of an odd name", "a 1.1.1.1 11 12\nb\x1b[2J 2.2.2.2\n", false,
       "b\x1b[2J\nexit\n",
       "select > ERROR: the record of 'b\x1b[2J' in 'devlist.txt' lacks IP ADDRESS, RPORT or "
       "WPORT\r\nselect > "},
      {"long tokens listed whole", longName + " " + longAddress + " 00000000000000065535 7\n",
       false, "list\n" + longName.substr(0, 15) + "\nexit\n",
       "select > "s + kListHeader + longName + "\t" + longAddress + "\t00000000000000065535\t7\r\n" +
           "select > No such device name.\r\n" + "select > "},
      // A bad record costs only itself: listed and chosen, it is named with
      // its file and line; the others are listed and chosen as ever.
      {"a port out of range", "a 1.1.1.1 11 12\nlab 10.0.0.1 99999 5001\nz 3.3.3.3 31 32\n",
       false, "list\nlab\nexit\n",
       "select > "s + kListHeader + "a\t1.1.1.1\t11\t12\r\n" +
           "ERROR: devlist.txt:2: device 'lab': RPORT '99999' is not a port number (1 to 65535)\r\n"
           "z\t3.3.3.3\t31\t32\r\n"
           "select > ERROR: devlist.txt:2: device 'lab': RPORT '99999' is not a port number (1 to "
           "65535)\r\nselect > "},
      {"a port with a letter in it", "lab 10.0.0.1 5000 50x0\n", false, "lab\nexit\n",
       "select > ERROR: devlist.txt:1: device 'lab': WPORT '50x0' is not a port number (1 to "
       "65535)\r\nselect > "},
      {"a good device beside a bad record is chosen", "odd 10.0.0.9 5x0 5003\na 1.1.1.1 11 12\n",
       false, "a\nexit\n",
       "select > "s + Chosen("1.1.1.1", 11, 12) + kPrompt},
      {"a short record amid others", "a 1.1.1.1 11\nb 2.2.2.2 21 22\n", false, "list\na\nb\nexit\n",
       "select > "s + kListHeader +
           "ERROR: devlist.txt:1: device 'a': no WPORT (line 2's 'b' is not a port number)\r\n"
           "b\t2.2.2.2\t21\t22\r\nselect > ERROR: devlist.txt:1: device 'a': no WPORT (line 2's "
           "'b' is not a port number)\r\nselect > " + Chosen("2.2.2.2", 21, 22) + kPrompt},
      // Lists as editors and Windows PowerShell save them.
      {"comment lines", "# my devices\na 1.1.1.1 11 12\n  #b 2.2.2.2 21 22\n", false,
       "list\n#b\nexit\n",
       "select > "s + kListHeader + "a\t1.1.1.1\t11\t12\r\nselect > No such device name.\r\n"
           "select > "},
      {"a UTF-8 byte order mark", "\xEF\xBB\xBF" "dev1 1.1.1.1 11 12\n", false, "list\ndev1\nexit\n",
       "select > "s + kListHeader + "dev1\t1.1.1.1\t11\t12\r\nselect > " +
           Chosen("1.1.1.1", 11, 12) + kPrompt},
      {"UTF-16 as PowerShell writes it",
       "\xFF\xFE" "l\0a\0b\0 \0" "1\0.\0" "1\0.\0" "1\0.\0" "1\0 \0" "3\0 \0" "4\0\r\0\n\0"s,
       false, "list\nexit\n", "select > "s + kListHeader + "lab\t1.1.1.1\t3\t4\r\nselect > "},
      {"broken UTF-16", "\xFE\xFF\0l\0"s, false, "list\nl\nexit\n",
       "select > "s + kListHeader + "ERROR: cannot read 'devlist.txt': UTF-16 BE text broken at "
       "byte 4; save it as UTF-8 (Notepad: Save As, Encoding UTF-8; PowerShell: Set-Content "
       "-Encoding utf8, or Out-File -Encoding ascii)\r\nselect > ERROR: cannot read "
       "'devlist.txt': UTF-16 BE text broken at byte 4; save it as UTF-8 (Notepad: Save As, "
       "Encoding UTF-8; PowerShell: Set-Content -Encoding utf8, or Out-File -Encoding ascii)\r\n"
       "select > "},
      {"names are exact and case-sensitive", "Dev 1.1.1.1 1 2\ndev\xC3\xA9 1.1.1.1 1 2\n", false,
       "dev\nDEV\nDe\n Dev\nexit\n",
       "select > No such device name.\r\nselect > No such device name.\r\n"
       "select > No such device name.\r\nselect > No such device name.\r\nselect > "},
      {"a NUL inside a name never matches its prefix", "de\0v 1.1.1.1 1 2\n"s, false,
       "de\nlist\nexit\n",
       "select > No such device name.\r\nselect > "s + kListHeader + "de\0v\t1.1.1.1\t1\t2\r\n"s +
           "select > "},
      {"'select' is a name here, 'exit' and 'list' never are",
       "list 1.1.1.1 1 2\nexit 1.1.1.1 1 2\n", false, "select\nlist\nexit\n",
       "select > No such device name.\r\nselect > "s + kListHeader +
           "list\t1.1.1.1\t1\t2\r\nexit\t1.1.1.1\t1\t2\r\nselect > "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    if (!c.missing) dir.Write("devlist.txt", c.contents);
    RunResult run = RunProgram(ConsolePath(), dir.path(), c.input);
    EXPECT_EQ(run.output, kSelectionHelp + c.output);
    EXPECT_TRUE(run.exit.exited);
    EXPECT_EQ(run.exit.status, 0);
  }
}

TEST_F(ConsoleTest, FirstOfTwoRecordsWithOneNameIsChosen) {
  StartDevice(FakeDevice::Answering("RIGHT"));
  dir_.Write("devlist.txt", DeviceRecord("dev", *device_) + "dev 127.0.0.3 1 2\n");
  RunResult run = Run("dev\nX\n");
  EXPECT_EQ(run.output, UpToPrompt() + "RIGHT\r\n" + kPrompt + "\r\n");
}

// The device list is read afresh for every listing and lookup.
TEST_F(ConsoleTest, DeviceListChangingBetweenCommands) {
  ChildProcess console(ConsolePath(), dir_.path());
  auto Ask = [&console](const std::string& line, const std::string& until) {
    console.Write(line + "\n");
    return console.ReadUntil(until, seconds(5));
  };
  dir_.Write("devlist.txt", "one 1.1.1.1 1 2\n");
  ASSERT_TRUE(Ask("list", "one\t1.1.1.1\t1\t2\r\nselect > "));
  dir_.Write("devlist.txt", "two 2.2.2.2 3 4\n");
  ASSERT_TRUE(Ask("list", "two\t2.2.2.2\t3\t4\r\nselect > "));
  ASSERT_TRUE(Ask("one", "No such device name.\r\nselect > "));
  const std::filesystem::path list = dir_.path() + "/devlist.txt";
  ASSERT_TRUE(std::filesystem::remove(list));
  ASSERT_TRUE(Ask("two", "FAILED TO OPEN 'devlist.txt'!\r\nselect > "));
  // What is no regular file, or too large, is not read at all: one error
  // line at once, no endless listing and no wait for a FIFO's writer.
  auto Refused = [&Ask](const std::string& why) {
    const std::string line = "ERROR: cannot read 'devlist.txt': " + why + "\r\nselect > ";
    return Ask("list", "[WPORT]\r\n" + line) && Ask("two", line);
  };
  ASSERT_TRUE(std::filesystem::create_directory(list));
  ASSERT_TRUE(Refused("Is a directory"));
  ASSERT_TRUE(std::filesystem::remove(list));
  { std::ofstream(list.string()); }
  std::filesystem::resize_file(list, kMaxDeviceListBytes + 1);
  ASSERT_TRUE(Refused("67108865 bytes, more than the 67108864 a device list may hold"));
  ASSERT_TRUE(std::filesystem::remove(list));
#ifndef _WIN32
  ASSERT_EQ(mkfifo(list.c_str(), 0600), 0) << std::strerror(errno);
  ASSERT_TRUE(Refused("a FIFO, not a regular file"));
  ASSERT_TRUE(std::filesystem::remove(list));
  std::filesystem::create_symlink("/dev/zero", list);
  ASSERT_TRUE(Refused("a character device, not a regular file"));
  ASSERT_TRUE(std::filesystem::remove(list));
  // A link to itself cannot be opened, even by root. (Windows keeps symbolic
  // links for administrators.)
  std::filesystem::create_symlink("devlist.txt", list);
  ASSERT_TRUE(Ask("list", "[WPORT]\r\nFAILED TO OPEN 'devlist.txt'!\r\nselect > "));
#endif
  console.CloseInput();
  EXPECT_EQ(console.Wait(seconds(5)).status, 0);
}

TEST_F(ConsoleTest, ExitAndEndOfInputInEitherShell) {
  struct Case {
    std::string input;
    bool chooses;      // the device is chosen before the end
    std::string tail;  // printed after the last prompt
  } cases[] = {
      {"exit\n", false, ""},
      {"", false, "\r\n"},
      {"nope\n", false, "No such device name.\r\nselect > \r\n"},
      {"dev\nexit\n", true, ""},
      {"dev\n", true, "\r\n"},
      {"dev\nselect\nexit\n", true, kSeparator + std::string(kSelectionHelp) + kSelectPrompt},
  };
  StartDevice(FakeDevice::Answering("OK"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    RunResult run = Run(c.input);
    ASSERT_TRUE(run.exit.exited);
    EXPECT_EQ(run.exit.status, 0);
    if (c.chooses) {
      EXPECT_EQ(run.output, UpToPrompt() + c.tail);
    } else {
      EXPECT_EQ(run.output, kSelectionHelp + std::string(kSelectPrompt) + c.tail);
    }
  }
}

// Only a final line feed, and a carriage return right before it, end a line.
TEST_F(ConsoleTest, LineEndsAndTheLastLineWithoutLineFeed) {
  StartDevice(FakeDevice::Answering("OK"));
  RunResult run = Run("dev\r\nA\r\nB\rC\nD\r\r\n E \nF");
  EXPECT_EQ(run.exit.status, 0);
  std::vector<std::string> commands;
  for (const std::string& frame : device_->frames()) {
    FrameView view;
    ASSERT_EQ(ParseFrame(frame, &view), FrameStatus::kGood);
    commands.emplace_back(view.command);
  }
  EXPECT_EQ(commands, (std::vector<std::string>{"A", "B\rC", "D\r", " E ", "F"}));
  EXPECT_EQ(run.output.substr(run.output.size() - 2 - std::string(kPrompt).size()),
            kPrompt + "\r\n"s);
}

TEST_F(ConsoleTest, OverlongLinesAreRejectedWholeInBothShells) {
  StartDevice(FakeDevice::Answering("OK"));
  const std::string tooLong(1000, 'x'), longest(999, 'y');
  const std::string rejected = "ERROR: input line longer than 999 characters, ignored\r\n";
  const std::string notSent = "ERROR: command longer than 73 characters, not sent\r\n";
  RunResult run = Run(tooLong + "\n" + longest + "\n" + std::string(5000, 'z') + "\ndev\n" +
                      tooLong + "\r\n" + longest + "\r\n" + std::string(74, 'c') + "\n" +
                      std::string(73, 'c') + "\n" + std::string(2000, 'e') + "xit\nexit\n");
  EXPECT_EQ(run.output, kSelectionHelp + std::string(kSelectPrompt) + rejected + kSelectPrompt +
                            "No such device name.\r\n" + kSelectPrompt + rejected + kSelectPrompt +
                            Chosen(kDevice, device_->rport(), device_->wport()) + kPrompt +
                            rejected + kPrompt + notSent + kPrompt + notSent + kPrompt + "OK\r\n" +
                            kPrompt + rejected + kPrompt);
  // Only the 73-character command went out, with the first letter.
  ASSERT_EQ(device_->frames().size(), 1u);
  EXPECT_EQ(device_->frames()[0].size(), 80u);
  EXPECT_EQ(device_->frames()[0].substr(0, 3), "$ac");
  EXPECT_EQ(run.exit.status, 0);
}

TEST_F(ConsoleTest, NulBytesInATypedLineAreRejected) {
  StartDevice(FakeDevice::Answering("OK"));
  RunResult run = Run("de\0v\ndev\nRX\0R\nRXR\n"s);
  EXPECT_EQ(run.output, kSelectionHelp +
                            "select > ERROR: input line holds a NUL byte, ignored\r\n"s +
                            kSelectPrompt + Chosen(kDevice, device_->rport(), device_->wport()) +
                            kPrompt + "ERROR: input line holds a NUL byte, ignored\r\n" + kPrompt +
                            "OK\r\n" + kPrompt + "\r\n");
  EXPECT_EQ(device_->frames(), (std::vector<std::string>{"$aRXR#A2\r\0"s}));
}

TEST_F(ConsoleTest, RepliesOfAnySizeArePrintedWhole) {
  const std::string big(kMaxDatagramSize - 6, 'p');  // letter + payload + "#HH\r\0"
  StartDevice([&big](FakeDevice& device, std::string_view datagram, int index) {
    FrameView frame;
    ParseFrame(datagram, &frame);
    if (index == 0) device.Send(BuildReply(frame.letter, big));
    if (index == 1)
      device.Send(BuildReply(frame.letter, std::string(300, 'q'), Fault(&ReplyFaults::noNul)));
  });
  RunResult run = Run("dev\nA\nB\n");
  EXPECT_EQ(run.output, UpToPrompt() + big + "\r\n" + kPrompt + std::string(300, 'q') + "\r\n" +
                            kPrompt + "\r\n");
}

// Piped, device bytes reach the script exactly as they came, controls included.
TEST_F(ConsoleTest, PipedPayloadsAreTheExactBytes) {
  const std::string payloads[] = {"\x1b]0;title\x07",
                                  "\x1b[2J",
                                  "a\x9b"
                                  "b",
                                  "a\xc2\x9b"
                                  "b",
                                  "\xff",
                                  "\x07",
                                  "a\tb",
                                  "23.5 \xc2\xb0"
                                  "C"};
  StartDevice([&payloads](FakeDevice& device, std::string_view datagram, int index) {
    FrameView frame;
    if (ParseFrame(datagram, &frame) == FrameStatus::kGood && index < 8)
      device.Send(BuildReply(frame.letter, payloads[index]));
  });
  dir_.Write("devlist.txt", DeviceRecord("dev", *device_) + "evil\x1b[2J 1.2.3.4 1 2\n");
  std::string input = "list\ndev\n", expected;
  for (const std::string& payload : payloads) {
    input += "C\n";
    expected += payload + "\r\n" + kPrompt;
  }
  RunResult run = Run(input);
  std::string r = std::to_string(device_->rport()), w = std::to_string(device_->wport());
  EXPECT_EQ(run.output, kSelectionHelp + "select > "s + kListHeader + "dev\t" + kDevice + "\t" + r +
                            "\t" + w + "\r\nevil\x1b[2J\t1.2.3.4\t1\t2\r\n" + "select > " +
                            Chosen(kDevice, device_->rport(), device_->wport()) + kPrompt +
                            expected + "\r\n");
}

// An empty datagram from the device is no reply, and ends the wait at once,
// as the deadline would: the reply the device sends right after it is
// still queued when the retry goes out, and dropped as stale. A console
// that waited on would take that reply for the command's.
TEST_F(ConsoleTest, AnEmptyDatagramEndsTheWaitWithNoReply) {
  StartDevice([](FakeDevice& device, std::string_view datagram, int index) {
    FrameView frame;
    ParseFrame(datagram, &frame);
    if (index > 0) {
      device.Send(BuildReply(frame.letter, "OK"));
      return;
    }
    OneCpu pinned;  // on one CPU, loopback datagrams reach a socket in the order sent
    device.Send("");
    device.Send(BuildReply('a', "LATE"));
  });
  ChildProcess console(ConsolePath(), dir_.path());
  console.Write("dev\nA\n");
  ASSERT_TRUE(console.ReadUntil(kTimeout, seconds(10))) << console.output();
  // The empty datagram was taken; the reply after it is still queued.
  ASSERT_TRUE(WaitReceiveQueued(device_->wport(), seconds(5)));
  console.Write("A\nB\n");
  console.CloseInput();
  console.ReadToEnd(seconds(10));
  EXPECT_EQ(console.output(), UpToPrompt() + kTimeout + kPrompt + kStaleLate + "OK\r\n" + kPrompt +
                                  "OK\r\n" + kPrompt + "\r\n");
  // The empty datagram was no reply: the retry kept the letter.
  EXPECT_EQ(device_->frames(),
            (std::vector<std::string>{FrameFor('a', "A"), FrameFor('a', "A"), FrameFor('b', "B")}));
  EXPECT_EQ(console.Wait(seconds(5)).status, 0);
}

TEST_F(ConsoleTest, RepliesFromOtherAddressesAreDroppedWithOneWarning) {
  SKIP_UNDER_WINE_FOR_LOOPBACK();
  int wport = FreeUdpPort();
  std::atomic<int> strangerPort{0};
  StartDevice(
      [&strangerPort, wport](FakeDevice& device, std::string_view datagram, int) {
        FrameView frame;
        ParseFrame(datagram, &frame);
        // A stranger answers first, three times, with a well-formed reply.
        // On one CPU, loopback datagrams reach a socket in the order sent.
        OneCpu pinned;
        std::string fake = BuildReply(frame.letter, "FAKE");
        strangerPort = SendDatagram("127.0.0.3", "127.0.0.1", wport, fake);
        SendDatagram("127.0.0.3", "127.0.0.1", wport, fake);
        SendDatagram("127.0.0.4", "127.0.0.1", wport, fake);
        device.Send(BuildReply(frame.letter, "REAL"));
      },
      wport);
  RunResult run = Run("dev\nA\n");
  EXPECT_EQ(run.output, UpToPrompt() + "WARNING: dropped 3 datagrams not from the device, the first "
                                         "from 127.0.0.3:" +
                            std::to_string(strangerPort.load()) + "\r\n" + "REAL\r\n" + kPrompt +
                            "\r\n");
}

TEST_F(ConsoleTest, AddressesThatCannotWork) {
  StartDevice(FakeDevice::Answering("OK"));
  const std::string r = std::to_string(device_->rport()), w = std::to_string(device_->wport());
  const std::string notIpv4 = "not a dotted-decimal IPv4 address";
  auto NotSent = [](const std::string& address, const std::string& port, const std::string& why) {
    return "WARNING: cannot send to " + address + ":" + port + ": " + why + "\r\n" + kTimeout;
  };
  struct Case {
    std::string address, rport, wport;
    std::string after;  // printed for one command
  } cases[] = {
      // Not dotted-decimal: the send fails at once, says why, nothing goes out.
      {"127.0.0.2.9", r, w, NotSent("127.0.0.2.9", r, notIpv4)},
      {"localhost", r, w, NotSent("localhost", r, notIpv4)},
      {"192.168.1.300", r, w, NotSent("192.168.1.300", r, notIpv4)},
      {"127.000.000.002", r, w, NotSent("127.000.000.002", r, notIpv4)},
      // Cut at its NUL, this would be the device's address.
      {"127.0.0.2\0x"s, r, w, NotSent("127.0.0.2\0x"s, r, notIpv4)},
      // A broadcast address, refused by the system without SO_BROADCAST.
      {"127.255.255.255", r, w, NotSent("127.255.255.255", r, "Permission denied")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address + " " + c.rport + " " + c.wport);
    dir_.Write("devlist.txt", "dev " + c.address + " " + c.rport + " " + c.wport + "\n");
    // The second command tries again, and fails again the same way.
    RunResult run = Run("dev\nRXR\nRXR\n");
    EXPECT_EQ(run.output,
              kSelectionHelp + std::string(kSelectPrompt) +
                  Chosen(c.address, std::atoi(c.rport.c_str()), std::atoi(c.wport.c_str())) +
                  kPrompt + c.after + kPrompt + c.after + kPrompt + "\r\n");
  }
  EXPECT_TRUE(device_->frames().empty());
}

// A receiving port held by another program: one warning with the system's
// reason and a line that says nothing was sent (no reply was waited for),
// and the next command tries again.
TEST_F(ConsoleTest, ChannelsThatCannotBeOpenedAreRetried) {
  StartDevice(FakeDevice::Answering("OK"));
  int holder = BoundUdpSocket("0.0.0.0", device_->wport());
  ASSERT_GE(holder, 0);
  ChildProcess console(ConsolePath(), dir_.path());
  console.Write("dev\nA\n");
  const std::string warning = "WARNING: cannot open the receiving channel on port " +
                              std::to_string(device_->wport()) + ": Address already in use\r\n";
  const std::string held =
      "ERROR: reply port " + std::to_string(device_->wport()) +
      " is held by another program, not sent\r\n";
  ASSERT_TRUE(console.ReadUntil(warning + held + kPrompt, seconds(5)));
  CloseUdpSocket(holder);
  console.Write("B\n");
  console.CloseInput();
  console.ReadToEnd(seconds(5));
  EXPECT_EQ(console.output(),
            UpToPrompt() + warning + held + kPrompt + "OK\r\n" + kPrompt + "\r\n");
  ASSERT_EQ(device_->frames().size(), 1u);
  EXPECT_EQ(device_->frames()[0][1], 'a');
}

// While the console holds its receiving port, nobody else can bind it and
// take its replies, not even with address reuse.
TEST_F(ConsoleTest, ReceivingPortIsExclusive) {
  StartDevice(FakeDevice::Answering("OK"));
  ChildProcess console(ConsolePath(), dir_.path());
  console.Write("dev\nA\n");
  ASSERT_TRUE(console.ReadUntil("OK\r\n", seconds(5)));
  for (const char* address : {"0.0.0.0", "127.0.0.1"}) {
    int other = BoundUdpSocket(address, device_->wport(), true);
    EXPECT_LT(other, 0) << address;
    EXPECT_EQ(errno, EADDRINUSE);
    if (other >= 0) CloseUdpSocket(other);
  }
}

TEST_F(ConsoleTest, OnePortForBothChannels) {
  SKIP_UNDER_WINE_FOR_LOOPBACK();  // the device must not sit on the console's own address
  int port = FreeUdpPort();
  device_ = std::make_unique<FakeDevice>(FakeDevice::Answering("SAME"), port, kDevice, port);
  dir_.Write("devlist.txt", DeviceRecord("dev", *device_));
  RunResult run = Run("dev\nA\nB\n");
  EXPECT_EQ(run.output, UpToPrompt() + "SAME\r\n" + kPrompt + "SAME\r\n" + kPrompt + "\r\n");
}

}  // namespace
