#include "turn_print.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Standard output as the writes made to it, one apiece.
class Writes : public SendStreams {
 public:
  void Out(const std::string& text) override { writes.push_back(text); }
  void Err(const std::string& text) override { writes.push_back("err: " + text); }
  void Flush() override { writes.push_back("flush"); }
  std::vector<std::string> writes;
};

struct Done {
  std::size_t device;
  std::string text;
};

// The texts come as ombrel-send's exchange hands them over: a device in
// turn written at once, one before its turn kept; what is now in turn
// written after each. Gives the writes so far after each text, joined by '|'.
std::vector<std::string> Print(std::size_t devices, const std::vector<Done>& done, bool* allOut) {
  TurnPrint print(devices);
  Writes out;
  std::vector<std::string> seen;
  for (const Done& d : done) {
    if (print.InTurn(d.device)) {
      print.WriteNow(d.text, &out);
    } else {
      print.Keep(d.device, d.text);
    }
    *allOut = print.WriteKept(&out);
    std::string joined;
    for (const std::string& write : out.writes) joined += (joined.empty() ? "" : "|") + write;
    seen.push_back(joined);
  }
  return seen;
}

// Each text is written once every earlier device's is out, whatever order
// they end in; texts that write nothing still take their turn; the kept
// texts come back whole, however long, with any byte in them, also after
// the buffer that held them has emptied and filled again.
TEST(TurnPrintTest, TextsAreWrittenInDeviceOrderAsTheirTurnComes) {
  const std::string big(70000, 'x');
  const std::string nul("n\0l\n", 4);
  struct Case {
    const char* what;
    std::size_t devices;
    std::vector<Done> done;
    std::vector<std::string> seen;
  } cases[] = {
      {"in order", 3, {{0, "a"}, {1, "b"}, {2, "c"}}, {"a", "a|b", "a|b|c"}},
      {"backwards", 3, {{2, "c"}, {1, "b"}, {0, "a"}}, {"", "", "a|b|c"}},
      {"one waits for an earlier one",
       4,
       {{0, "a"}, {2, "c"}, {3, "d"}, {1, "b"}},
       {"a", "a", "a", "a|b|c|d"}},
      {"nothing to write takes its turn",
       4,
       {{1, ""}, {2, "c"}, {0, "a"}, {3, ""}},
       {"", "", "a|c", "a|c"}},
      {"kept again after the buffer emptied",
       5,
       {{1, "b"}, {0, "a"}, {3, "dd"}, {4, "e"}, {2, "c"}},
       {"", "a|b", "a|b", "a|b", "a|b|c|dd|e"}},
      {"a long text and bytes of any kind",
       3,
       {{2, nul}, {1, big}, {0, "a"}},
       {"", "", "a|" + big + "|" + nul}},
      {"one device", 1, {{0, "only"}}, {"only"}},
  };
  for (const Case& c : cases) {
    bool allOut = false;
    EXPECT_EQ(Print(c.devices, c.done, &allOut), c.seen) << c.what;
    EXPECT_TRUE(allOut) << c.what;
  }
}

// Until the last device's text is out, the exchange is not done.
TEST(TurnPrintTest, NotDoneWhileAnyDeviceIsOutstanding) {
  bool allOut = true;
  Print(3, {{0, "a"}, {2, "c"}}, &allOut);
  EXPECT_FALSE(allOut);
  Print(3, {{1, "b"}, {2, "c"}}, &allOut);
  EXPECT_FALSE(allOut);
}

}  // namespace
