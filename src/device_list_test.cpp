#include "device_list.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// Reads every record of `contents` the way the console's listing does.
std::vector<std::string> Records(const std::string& contents) {
  // A real file, in binary mode (tmpfile's), so that every byte reads back as written.
  std::FILE* file = std::tmpfile();
  if (file != nullptr) {
    std::fwrite(contents.data(), 1, contents.size(), file);
    std::rewind(file);
  }
  std::vector<std::string> rows;
  DeviceEntry entry;
  while (file != nullptr && !std::feof(file) && !std::ferror(file)) {
    int tokens = ReadDeviceRecord(file, &entry);
    rows.push_back(std::to_string(tokens) + ":" + entry.name + "|" + entry.ipAddress + "|" +
                   entry.rport + "|" + entry.wport);
  }
  if (file != nullptr) std::fclose(file);
  return rows;
}

TEST(ReadDeviceRecordTest, FourTokensARecordWhateverTheLayout) {
  struct Case {
    std::string contents;
    std::vector<std::string> rows;
  } cases[] = {
      {"a 1.2.3.4 5 6\n", {"4:a|1.2.3.4|5|6"}},
      {"a 1.2.3.4 5 6", {"4:a|1.2.3.4|5|6"}},  // no final line break
      {"a\n1.2.3.4\n\n5\t6 b 9.9.9.9 7 8\r\n\n  ", {"4:a|1.2.3.4|5|6", "4:b|9.9.9.9|7|8"}},
      {"a 1.2.3.4 5 6\nb c\n", {"4:a|1.2.3.4|5|6", "2:b|c||"}},  // short last record
      {"  \n\t", {"0:|||"}},                                     // whitespace only
      {std::string(5000, 'n') + " x y z", {"4:" + std::string(5000, 'n') + "|x|y|z"}},
      {"n\0ul 1.2.3.4 5 6"s, {"4:n\0ul|1.2.3.4|5|6"s}},  // NUL is no whitespace
  };
  for (const Case& c : cases) EXPECT_EQ(Records(c.contents), c.rows) << c.contents;
}

TEST(PortNumberTest, DecimalConversionThatNeverWraps) {
  struct Case {
    std::string token;
    int value;
  } cases[] = {
      {"5000", 5000},
      {"+17", 17},
      {"-1", -1},
      {"80x", 80},
      {"x80", 0},
      {"", 0},
      {"65536", 65536},
      {"99999999999999999999", INT_MAX},
      {"-99999999999999999999", INT_MIN},
      {"007", 7},
      {"0", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(PortNumber(c.token), c.value) << c.token;
}

}  // namespace
