#include "frame_protocol.h"

#include <gtest/gtest.h>

#include <string>

#include "device_side.h"

namespace {

using namespace std::string_literals;

TEST(FrameChecksumTest, ComplementsTheEightBitSum) {
  struct Case {
    char letter;
    std::string text;
    unsigned checksum;
  } cases[] = {
      {'a', "RXR", 0xA2},                // 0x61+0x52+0x58+0x52 = 0x15D
      {'a', "", 0x9E},                   // the letter alone
      {'a', "OK", 0x04},                 // the reply example, checked with "a"
      {'b', "OK", 0x03},                 // ... and with "b"
      {'z', std::string(73, '\xFF'), 0xCE},  // wraps: (0x7A + 73 * 0xFF) & 0xFF = 0x31
      {'a', "\x9E"s, 0x00},              // sum 0xFF
  };
  for (const Case& c : cases)
    EXPECT_EQ(FrameChecksum(c.letter, c.text), c.checksum) << c.letter << " " << c.text;
}

TEST(HexDigitValueTest, UpperCaseDigitsOnly) {
  const std::string digits = "0123456789ABCDEF";
  for (unsigned i = 0; i < digits.size(); ++i) EXPECT_EQ(HexDigitValue(digits[i]), i);
  for (char c : "abcdefGgz#\r \x80"s) EXPECT_EQ(HexDigitValue(c), 0u) << int(c);
}

TEST(ReplyChecksumTest, ReadsTheDigitsAfterTheFirstHash) {
  struct Case {
    std::string reply;
    unsigned value;
  } cases[] = {
      {"aOK#04\r", 0x04},
      {"a#9E", 0x9E},
      {"aOK\r", 0},            // no "#"
      {"aOK#9e\r", 0x90},      // lower case reads as 0
      {"a#A", 0xA0},           // second digit past the end
      {"a#", 0},               // both past the end
      {"#12#34", 0x12},        // the search starts at the first character
      {"aX#FF#00", 0xFF},      // first "#" wins
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ReplyChecksum(c.reply), c.value) << c.reply;
}

TEST(ExtractPayloadTest, CutsFromSecondCharacterToNextHash) {
  struct Case {
    std::string reply;
    std::string payload;
  } cases[] = {
      {"aOK#04\r", "OK"},
      {"a#9E", ""},
      {"aOK\r", "OK\r"},     // no "#": to the end, carriage return kept
      {"#OK#12", "OK"},      // a "#" in first place is the letter, not the end
      {"ab#c#d", "b"},
      {"a", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::string(PayloadOf(c.reply)), c.payload) << c.reply;
    std::string text = c.reply;
    ExtractPayload(text.data());
    EXPECT_STREQ(text.c_str(), c.payload.c_str()) << c.reply;
  }
}

TEST(BuildFrameTest, FormatsLetterCommandChecksumCarriageReturnAndNul) {
  struct Case {
    char letter;
    std::string command;
    std::string frame;
  } cases[] = {
      {'a', "RXR", "$aRXR#A2\r\0"s},
      {'a', "", "$a#9E\r\0"s},
      {'c', "a#b$", "$ca#b$#" + std::string(1, "0123456789ABCDEF"[FrameChecksum('c', "a#b$") >> 4]) +
                        "0123456789ABCDEF"[FrameChecksum('c', "a#b$") & 15] + "\r\0"s},
  };
  for (const Case& c : cases) {
    char frame[kFrameBufferSize];
    int size = BuildFrame(c.letter, c.command, frame);
    ASSERT_EQ(size, static_cast<int>(c.command.size() + 7));
    EXPECT_EQ(std::string(frame, static_cast<std::size_t>(size)), c.frame);
  }
}

TEST(BuildFrameTest, LongestCommandFillsTheBufferAndOneMoreIsRefused) {
  char frame[kFrameBufferSize];
  EXPECT_EQ(BuildFrame('a', std::string(73, 'x'), frame), 80);
  EXPECT_EQ(frame[78], '\r');
  EXPECT_EQ(frame[79], '\0');
  EXPECT_EQ(BuildFrame('a', std::string(74, 'x'), frame), -1);
}

TEST(NextSequenceLetterTest, RunsThroughTheAlphabetAndWraps) {
  char letter = 'a';
  std::string seen;
  for (int i = 0; i < 27; ++i) {
    seen += letter;
    letter = NextSequenceLetter(letter);
  }
  EXPECT_EQ(seen, "abcdefghijklmnopqrstuvwxyza");
}

// The device's side must agree with the console's: what one builds the
// other accepts.
TEST(DeviceSideTest, ParsesFramesAndBuildsReplies) {
  struct Case {
    std::string datagram;
    FrameStatus status;
    std::string command;
  } cases[] = {
      {"$aRXR#A2\r\0"s, FrameStatus::kGood, "RXR"},
      {"$a#9E\r\0"s, FrameStatus::kGood, ""},
      {"$aRXR#A3\r\0"s, FrameStatus::kBadChecksum, "RXR"},
      {"$aRXR#a2\r\0"s, FrameStatus::kBadChecksum, "RXR"},  // lower case is no digit
      {"$aRXR#A2\r"s, FrameStatus::kMalformed, ""},         // NUL missing
      {"aRXR#A2\r\0"s, FrameStatus::kMalformed, ""},        // "$" missing
      {"$aRX\0R#A2\r\0"s, FrameStatus::kMalformed, ""},     // NUL inside
      {"$a#\r\0"s, FrameStatus::kMalformed, ""},            // too short
      {""s, FrameStatus::kMalformed, ""},
  };
  for (const Case& c : cases) {
    FrameView frame;
    EXPECT_EQ(ParseFrame(c.datagram, &frame), c.status) << c.datagram;
    if (c.status != FrameStatus::kMalformed) {
      EXPECT_EQ(frame.command, c.command);
    }
  }
  // A command with "#" in it survives the round trip.
  char built[kFrameBufferSize];
  int size = BuildFrame('q', "A#B#", built);
  FrameView frame;
  ASSERT_EQ(ParseFrame({built, static_cast<std::size_t>(size)}, &frame), FrameStatus::kGood);
  EXPECT_EQ(frame.letter, 'q');
  EXPECT_EQ(frame.command, "A#B#");
}

TEST(DeviceSideTest, RepliesCarryTheirFaults) {
  struct Case {
    ReplyFaults faults;
    std::string reply;
  } cases[] = {
      {{}, "aOK#04\r\0"s},
      {{true, false, false, false}, "bOK#04\r\0"s},
      {{false, true, false, false}, "aOK#FB\r\0"s},
      {{false, false, false, true}, "aOK#04\r"s},
  };
  for (const Case& c : cases) EXPECT_EQ(BuildReply('a', "OK", c.faults), c.reply);
  ReplyFaults lower;
  lower.lowerCaseDigits = true;
  EXPECT_EQ(BuildReply('a', "RXR", lower), "aRXR#a2\r\0"s);
  // What the console reads back from a right reply is the payload and a
  // matching checksum.
  std::string reply = BuildReply('k', "V 1.2 #x");
  EXPECT_EQ(std::string(PayloadOf(reply.c_str())), "V 1.2 ");
}

}  // namespace
