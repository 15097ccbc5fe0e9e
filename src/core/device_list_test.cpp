#include "device_list.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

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

// The records as "NAME IP RPORT WPORT", one a string.
std::vector<std::string> Rows(const std::vector<DeviceEntry>& entries) {
  std::vector<std::string> rows;
  for (const DeviceEntry& entry : entries)
    rows.push_back(entry.name + " " + entry.ipAddress + " " + entry.rport + " " + entry.wport);
  return rows;
}

TEST(SimulatorDeviceListTest, OneDeviceIsSimAndSeveralAreNumberedToOneWidth) {
  struct Case {
    std::vector<std::string> addresses;
    std::vector<std::string> rows;
  } cases[] = {
      {{}, {}},
      {{"127.0.0.2"}, {"sim 127.0.0.2 7000 7001"}},
      {{"10.0.0.1", "10.0.0.2", "10.0.0.3"},
       {"sim-1 10.0.0.1 7000 7001", "sim-2 10.0.0.2 7000 7001", "sim-3 10.0.0.3 7000 7001"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Rows(SimulatorDeviceList(c.addresses, 7000, 7001)), c.rows) << c.addresses.size();
  std::vector<std::string> rows =
      Rows(SimulatorDeviceList(std::vector<std::string>(10, "1.1.1.1"), 1, 2));
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows.front(), "sim-01 1.1.1.1 1 2");
  EXPECT_EQ(rows.back(), "sim-10 1.1.1.1 1 2");
}

// The file as ReadDeviceList reads it, as the simulator looks at it.
TEST(SimulatorDeviceListTest, OnlyListsOfTheSimulatorsRecordsAreItsOwn) {
  struct Case {
    std::string contents;
    bool simulators;
  } cases[] = {
      {"", true},
      {"\n\n", true},
      {"sim 127.0.0.9 7000 7001\n", true},
      {"sim-01 127.0.3.1 7000 7001\nsim-02 127.0.3.2 7000 7001\n\n", true},
      {"lab 192.168.1.20 5000 5001\n", false},
      {"sim 127.0.0.9 7000 7001\nlab 192.168.1.20 5000 5001\n", false},
      {"sim 127.0.0.9 7000\n", false},
      {"sim 127.0.0.9 7000 7001 extra\n", false},
      {"sim- 127.0.0.9 7000 7001\n", false},
      {"sim-1a 127.0.0.9 7000 7001\n", false},
      {"simulator 127.0.0.9 7000 7001\n", false},
      {"sim 127.0.9 7000 7001\n", false},
      {"sim localhost 7000 7001\n", false},
      {"sim 127.0.0.9 +7000 7001\n", false},
      {"sim 127.0.0.9 7000 -7001\n", false},
      {"sim 127.0.0.9 7000 7001\0\n"s, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.Write("devlist.txt", c.contents);
    std::vector<DeviceEntry> entries;
    ASSERT_EQ(ReadDeviceList((dir.path() + "/devlist.txt").c_str(), &entries), 0);
    EXPECT_EQ(IsSimulatorDeviceList(entries), c.simulators) << testing::PrintToString(c.contents);
  }
}

TEST(WriteDeviceListTest, OneLineARecordInPlaceOfWhatWasThere) {
  TempDir dir;
  const std::string path = dir.path() + "/devlist.txt";
  dir.Write("devlist.txt", "lab 192.168.1.20 5000 5001\nmore\n");
  ASSERT_EQ(
      WriteDeviceList(path.c_str(), {{"a", "1.2.3.4", "5", "6"}, {"b", "7.8.9.10", "11", "12"}}),
      0);
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_EQ(text.str(), "a 1.2.3.4 5 6\nb 7.8.9.10 11 12\n");
  EXPECT_EQ(WriteDeviceList((dir.path() + "/none/devlist.txt").c_str(), {}), ENOENT);
}

}  // namespace
