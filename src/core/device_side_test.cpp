#include "device_side.h"

#include <gtest/gtest.h>

#include <string>

#include "frame_protocol.h"
#include "test_support.h"

namespace {

using namespace std::string_literals;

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
  // A command with "#" in it: the console's frame, whose checksum follows
  // the last "#", is parsed back whole.
  char built[kFrameBufferSize];
  int size = BuildFrame('q', "A#B#", built);
  ASSERT_GT(size, 0);
  EXPECT_EQ(std::string(built, static_cast<std::size_t>(size)), "$qA#B##C5\r\0"s);
  FrameView frame;  // a view into the datagram, which must outlive it
  const std::string datagram = "$qA#B##C5\r\0"s;
  ASSERT_EQ(ParseFrame(datagram, &frame), FrameStatus::kGood);
  EXPECT_EQ(frame.letter, 'q');
  EXPECT_EQ(frame.command, "A#B#");
}

TEST(DeviceSideTest, RepliesCarryTheirFaults) {
  struct Case {
    ReplyFaults faults;
    std::string payload;
    std::string reply;
  } cases[] = {
      {{}, "OK", "aOK#04\r\0"s},
      {Fault(&ReplyFaults::wrongLetter), "OK", "bOK#04\r\0"s},
      {Fault(&ReplyFaults::badChecksum), "OK", "aOK#FB\r\0"s},
      {Fault(&ReplyFaults::noNul), "OK", "aOK#04\r"s},
      {Fault(&ReplyFaults::lowerCaseDigits), "RXR", "aRXR#a2\r\0"s},
  };
  for (const Case& c : cases) EXPECT_EQ(BuildReply('a', c.payload, c.faults), c.reply);
  // What the console reads back: a right reply checks clean; a payload
  // that holds "#" is cut there and fails the check, its carried digits
  // being "x#", which read as 0.
  const std::string right = "kV 1.2#8D\r\0"s;  // the check's payload points into it
  EXPECT_EQ(BuildReply('k', "V 1.2"), right);
  ReplyCheck clean = CheckReplyText('k', right.c_str());
  EXPECT_EQ(clean.payload, "V 1.2");
  EXPECT_TRUE(clean.letterMatches);
  EXPECT_TRUE(clean.checksumMatches);
  EXPECT_EQ(clean.carried, 0x8Du);
  std::string cut = BuildReply('k', "V 1.2 #x");
  EXPECT_EQ(cut, "kV 1.2 #x#D2\r\0"s);
  ReplyCheck check = CheckReplyText('k', cut.c_str());
  EXPECT_EQ(check.payload, "V 1.2 ");
  EXPECT_FALSE(check.checksumMatches);
  EXPECT_EQ(check.carried, 0x00u);
  EXPECT_EQ(check.expected, 0x6Du);
}

}  // namespace
