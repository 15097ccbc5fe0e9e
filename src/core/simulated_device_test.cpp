#include "simulated_device.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "test_support.h"

namespace {

using namespace std::string_literals;
using Replies = std::vector<std::string>;

// The two upper-case hex digits of `value`, worked out here.
std::string Hex(unsigned value) {
  const char digits[] = "0123456789ABCDEF";
  return {digits[(value >> 4) & 0xF], digits[value & 0xF]};
}

// The 8-bit sum of the bytes of `text`.
unsigned Sum(std::string_view text) {
  unsigned sum = 0;
  for (char c : text) sum += static_cast<unsigned char>(c);
  return sum & 0xFF;
}

SimulatorOptions With(void (*change)(SimulatorOptions&)) {
  SimulatorOptions options;
  change(options);
  return options;
}

TEST(SimulatorRepliesTest, AnswersAndFaults) {
  const std::string rxr = FrameFor('c', "RXR");
  // Checksums written out: the complement of the 8-bit sum of letter and
  // payload. The version's is worked out here, as the version changes.
  const std::string versionText = "OMBREL-SIM " OMBREL_VERSION;
  const std::string versionSum = Hex(~Sum("c" + versionText) & 0xFF);
  const std::string version = "c" + versionText + "#" + versionSum + "\r\0"s;
  struct Case {
    const char* what;
    SimulatorOptions options;
    std::string datagram;
    unsigned long frameNumber;
    Replies replies;
  } cases[] = {
      {"version", {}, rxr, 1, {version}},
      {"reboot", {}, FrameFor('a', "SYR"), 1, {"aREBOOTING#F5\r\0"s}},
      {"unknown", {}, FrameFor('a', "XYZ"), 1, {"aERR unknown command#86\r\0"s}},
      {"empty command", {}, FrameFor('z', ""), 1, {"zERR empty command#4E\r\0"s}},
      {"bad checksum is not executed", {}, "$cRXR#00\r\0"s, 1, {"cERR bad checksum#F9\r\0"s}},
      {"not a frame", {}, "hello"s, 1, {}},
      {"wrong letter",
       With([](SimulatorOptions& o) { o.faults.wrongLetter = true; }),
       rxr,
       1,
       {"d" + versionText + "#" + versionSum + "\r\0"s}},
      {"bad checksum",
       With([](SimulatorOptions& o) { o.faults.badChecksum = true; }),
       rxr,
       1,
       {"c" + versionText + "#" + Hex(Sum("c" + versionText)) + "\r\0"s}},
      {"lower case",
       With([](SimulatorOptions& o) { o.faults.lowerCaseDigits = true; }),
       FrameFor('a', "SYR"),
       1,
       {"aREBOOTING#f5\r\0"s}},
      {"no NUL",
       With([](SimulatorOptions& o) { o.faults.noNul = true; }),
       rxr,
       1,
       {"c" + versionText + "#" + versionSum + "\r"}},
      {"payload size",
       With([](SimulatorOptions& o) { o.payloadSize = 12; }),
       rxr,
       1,
       {"c012345678901#2E\r\0"s}},
      {"twice", With([](SimulatorOptions& o) { o.twice = true; }), rxr, 1, {version, version}},
      {"drop every third: second kept",
       With([](SimulatorOptions& o) { o.dropEvery = 3; }),
       rxr,
       2,
       {version}},
      {"drop every third: third dropped",
       With([](SimulatorOptions& o) { o.dropEvery = 3; }),
       rxr,
       3,
       {}},
      {"drop every third: sixth dropped",
       With([](SimulatorOptions& o) { o.dropEvery = 3; }),
       rxr,
       6,
       {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SimulatorReplies(c.options, c.datagram, c.frameNumber), c.replies) << c.what;
}

TEST(SimulatorRepliesTest, LargestPayloadFillsOneDatagram) {
  SimulatorOptions options;
  options.payloadSize = static_cast<long>(kMaxSimulatedPayload);
  Replies replies = SimulatorReplies(options, FrameFor('a', "RXR"), 1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].size(), 65507u);
}

}  // namespace
