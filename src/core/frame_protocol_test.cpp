#include "frame_protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(FrameChecksumTest, ComplementsTheEightBitSum) {
  struct Case {
    char letter;
    std::string text;
    unsigned checksum;
  } cases[] = {
      {'a', "RXR", 0xA2},                    // 0x61+0x52+0x58+0x52 = 0x15D
      {'a', "", 0x9E},                       // the letter alone
      {'a', "OK", 0x04},                     // the reply example, checked with "a"
      {'b', "OK", 0x03},                     // ... and with "b"
      {'z', std::string(73, '\xFF'), 0xCE},  // wraps: (0x7A + 73 * 0xFF) & 0xFF = 0x31
      {'a', "\x9E"s, 0x00},                  // sum 0xFF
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
      {"aOK\r", 0},        // no "#"
      {"aOK#9e\r", 0x90},  // lower case reads as 0
      {"a#A", 0xA0},       // second digit past the end
      {"a#", 0},           // both past the end
      {"#12#34", 0x12},    // the search starts at the first character
      {"aX#FF#00", 0xFF},  // first "#" wins
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ReplyChecksum(c.reply), c.value) << c.reply;
}

TEST(ExtractPayloadTest, CutsFromSecondCharacterToNextHash) {
  struct Case {
    std::string reply;
    std::string payload;
  } cases[] = {
      {"aOK#04\r", "OK"}, {"a#9E", ""},
      {"aOK\r", "OK\r"},  // no "#": to the end, carriage return kept
      {"#OK#12", "OK"},   // a "#" in first place is the letter, not the end
      {"ab#c#d", "b"},    {"a", ""},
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
      // 0x63 + 0x61 + 0x23 + 0x62 + 0x24 = 0x16D: 0x6D, complemented 0x92.
      {'c', "a#b$", "$ca#b$#92\r\0"s},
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

}  // namespace
