#include "device_list.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using namespace std::string_literals;

// The records of `text`, each as "NAME|IP|RPORT|WPORT", a bad one's fault
// after it as " <- FAULT".
std::vector<std::string> Parsed(const std::string& text, std::string* error = nullptr) {
  std::vector<DeviceEntry> entries;
  std::string fault = ParseDeviceList(text, "list.txt", &entries);
  if (error != nullptr) *error = fault;
  std::vector<std::string> rows;
  for (const DeviceEntry& entry : entries)
    rows.push_back(entry.name + "|" + entry.ipAddress + "|" + entry.rport + "|" + entry.wport +
                   (entry.fault.empty() ? "" : " <- " + entry.fault));
  return rows;
}

TEST(ParseDeviceListTest, FourTokensARecordWhateverTheLayout) {
  struct Case {
    std::string text;
    std::vector<std::string> rows;
  } cases[] = {
      {"a 1.2.3.4 5 6\n", {"a|1.2.3.4|5|6"}},
      {"a 1.2.3.4 5 6", {"a|1.2.3.4|5|6"}},  // no final line break
      {"a\n1.2.3.4\n\n5\t6 b 9.9.9.9 7 8\r\n\n  ", {"a|1.2.3.4|5|6", "b|9.9.9.9|7|8"}},
      {"a 1.2.3.4 5 6\nb c\n", {"a|1.2.3.4|5|6", "b|c||"}},  // short last record
      {"a 1.2.3.4 5 6\nb c 7\n", {"a|1.2.3.4|5|6", "b|c|7|"}},
      {"  \n\t\v\f", {}},  // whitespace only
      {"", {}},
      {std::string(5000, 'n') + " x 1 2", {std::string(5000, 'n') + "|x|1|2"}},
      {"n\0ul 1.2.3.4 5 6"s, {"n\0ul|1.2.3.4|5|6"s}},  // NUL is no whitespace
      {"a b 65535 007\n", {"a|b|65535|007"}},           // tokens kept as written
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(Parsed(c.text, &error), c.rows) << testing::PrintToString(c.text);
    EXPECT_EQ(error, "") << testing::PrintToString(c.text);
  }
}

// A line whose first token begins with '#' is skipped whole, wherever it
// stands, even inside a record spread over lines; a '#' later on a line is
// a token like any other.
TEST(ParseDeviceListTest, LinesWhoseFirstTokenBeginsWithHashAreComments) {
  struct Case {
    std::string text;
    std::vector<std::string> rows;
  } cases[] = {
      {"# my devices\na 1.2.3.4 5 6\n", {"a|1.2.3.4|5|6"}},
      {"#\n  #x 9 9 9 9\n\t# 1 2\r\na 1.2.3.4 5 6\n# last", {"a|1.2.3.4|5|6"}},
      {"a 1.2.3.4\n# the ports:\n5 6\n", {"a|1.2.3.4|5|6"}},
      {"a 1.2.3.4 5 6\n#b 2.2.2.2 7 8\nc 3.3.3.3 9 10\n", {"a|1.2.3.4|5|6", "c|3.3.3.3|9|10"}},
      {"a #b 5 6\n", {"a|#b|5|6"}},  // not the first token of its line
      {"a#b 1.2.3.4 5 6\n", {"a#b|1.2.3.4|5|6"}},
      {"# only comments\n#\n", {}},
      {"#no line break at the end", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Parsed(c.text), c.rows) << testing::PrintToString(c.text);
}

// Every port is checked as the list is read. A bad record is kept with its
// fault, which names the file, the port's line, the device and the field;
// the records around it stay good.
TEST(ParseDeviceListTest, ABadRecordCostsOnlyItself) {
  const std::string ok = "ok 1.1.1.1 5000 5001\n";
  const std::string okRow = "ok|1.1.1.1|5000|5001";
  const std::string end = "end 2.2.2.2 1 2\n";
  const std::string endRow = "end|2.2.2.2|1|2";
  struct Case {
    std::string text;
    std::vector<std::string> rows;
  } cases[] = {
      {ok + "odd 10.0.0.9 5x0 5003\n" + end,
       {okRow,
        "odd|10.0.0.9|5x0|5003 <- list.txt:2: device 'odd': RPORT '5x0' is not a port number "
        "(1 to 65535)",
        endRow}},
      {ok + "lab 10.0.0.1 5000 50x0\n" + end,
       {okRow,
        "lab|10.0.0.1|5000|50x0 <- list.txt:2: device 'lab': WPORT '50x0' is not a port number "
        "(1 to 65535)",
        endRow}},
      // Both ports bad: the first is named.
      {"lab 10.0.0.1 0 99999\n" + end,
       {"lab|10.0.0.1|0|99999 <- list.txt:1: device 'lab': RPORT '0' is not a port number (1 to "
        "65535)",
        endRow}},
      {"lab 10.0.0.1 65536 1\n",
       {"lab|10.0.0.1|65536|1 <- list.txt:1: device 'lab': RPORT '65536' is not a port number (1 "
        "to 65535)"}},
      {"lab 10.0.0.1 +80 1\n",
       {"lab|10.0.0.1|+80|1 <- list.txt:1: device 'lab': RPORT '+80' is not a port number (1 to "
        "65535)"}},
      {"lab 10.0.0.1 80 99999999999999999999\n",
       {"lab|10.0.0.1|80|99999999999999999999 <- list.txt:1: device 'lab': WPORT "
        "'99999999999999999999' is not a port number (1 to 65535)"}},
      // The line is the port's own, wherever its record began.
      {ok + ok + "\nlab\n10.0.0.1\n\n5000 x\n",
       {okRow, okRow,
        "lab|10.0.0.1|5000|x <- list.txt:7: device 'lab': WPORT 'x' is not a port number (1 to "
        "65535)"}},
      // A short record in the middle: the next line's NAME is no port, so
      // the record ends before it and the next one is read whole.
      {ok + "short 10.0.0.1 5000\n" + end,
       {okRow,
        "short|10.0.0.1|5000| <- list.txt:2: device 'short': no WPORT (line 3's 'end' is not a "
        "port number)",
        endRow}},
      {"a\r\n1.1.1.1\r\n\r\nport 2 3 4\n",
       {"a|1.1.1.1|| <- list.txt:1: device 'a': no RPORT (line 4's 'port' is not a port number)",
        "port|2|3|4"}},
      // A short last record's port is checked as far as it goes.
      {ok + "short 1.1.1.1 http",
       {okRow,
        "short|1.1.1.1|http| <- list.txt:2: device 'short': RPORT 'http' is not a port number (1 "
        "to 65535)"}},
      // What the file holds is shown, never sent raw to a terminal.
      {"b\x1b[2J 1.1.1.1 8\x1b 1\n",
       {"b\x1b[2J|1.1.1.1|8\x1b|1 <- list.txt:1: device 'b\\x1b[2J': RPORT '8\\x1b' is not a "
        "port number (1 to 65535)"}},
      {"x 1.1.1.1 " + std::string(1000, '9') + " 1",
       {"x|1.1.1.1|" + std::string(1000, '9') + "|1 <- list.txt:1: device 'x': RPORT '" +
        std::string(64, '9') + "... (1000 bytes)' is not a port number (1 to 65535)"}},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(Parsed(c.text, &error), c.rows) << testing::PrintToString(c.text);
    EXPECT_EQ(error, "");
  }
}

TEST(PortValueTest, DecimalDigitsFromOneTo65535) {
  struct Case {
    std::string token;
    int value;
  } cases[] = {
      {"5000", 5000}, {"1", 1},    {"65535", 65535}, {"007", 7},   {"0000000000080", 80},
      {"0", 0},       {"65536", 0}, {"", 0},         {"+17", 0},   {"-1", 0},
      {"80x", 0},     {"x80", 0},  {" 80", 0},      {"8 0", 0},   {"4294967376", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(PortValue(c.token), c.value) << c.token;
}

// What ReadDeviceList makes of each kind of path: a regular file within
// the bound is read; anything else gets one line that names the path and
// says why, at once, without blocking or reading it.
TEST(ReadDeviceListTest, RegularFilesWithinTheBoundAlone) {
  TempDir dir;
  const std::string base = dir.path() + "/";
  dir.Write("good.txt", "a 1.1.1.1 1 2\nb 2.2.2.2 3 4\n");
  dir.Write("bad.txt", "a 1.1.1.1 1 2\nb 2.2.2.2 3 70000\n");
  dir.Write("bom.txt", "\xEF\xBB\xBF" "a 1.1.1.1 1 2\n");
  dir.Write("utf16.txt", "\xFF\xFE" "a\0 \0" "1\0.\0" "1\0 \0" "1\0 \0" "2\0"s);
  dir.Write("broken16.txt", "\xFE\xFF\0a\xDC\x00"s);
  std::filesystem::create_directory(base + "dir");
  // Sparse: past the bound by one byte, taking no room on the disk.
  { std::ofstream(base + "big.txt"); }
  std::filesystem::resize_file(base + "big.txt", kMaxDeviceListBytes + 1);
  struct Case {
    std::string path;
    DeviceListFault fault;
    std::string error;
    std::size_t records;
  } cases[] = {
      {base + "good.txt", DeviceListFault::kNone, "", 2},
      {base + "none.txt", DeviceListFault::kCannotOpen,
       "cannot read '" + base + "none.txt': No such file or directory", 0},
      // A bad record is the reader's to keep, the pick's to refuse.
      {base + "bad.txt", DeviceListFault::kNone, "", 2},
      {base + "bom.txt", DeviceListFault::kNone, "", 1},
      {base + "utf16.txt", DeviceListFault::kNone, "", 1},
      {base + "broken16.txt", DeviceListFault::kBadEncoding,
       "cannot read '" + base + "broken16.txt': UTF-16 BE text broken at byte 4; save it as "
       "UTF-8 (Notepad: Save As, Encoding UTF-8; PowerShell: Set-Content -Encoding utf8, or "
       "Out-File -Encoding ascii)", 0},
      {base + "big.txt", DeviceListFault::kUnreadable,
       "cannot read '" + base + "big.txt': 67108865 bytes, more than the 67108864 a device list "
       "may hold", 0},
      {base + "dir", DeviceListFault::kUnreadable, "cannot read '" + base + "dir': Is a directory",
       0},
#ifndef _WIN32
      {"/dev/zero", DeviceListFault::kUnreadable,
       "cannot read '/dev/zero': a character device, not a regular file", 0},
      {base + "fifo", DeviceListFault::kUnreadable,
       "cannot read '" + base + "fifo': a FIFO, not a regular file", 0},
#endif
  };
#ifndef _WIN32
  // No writer ever comes: opening it to read must not wait for one.
  ASSERT_EQ(mkfifo((base + "fifo").c_str(), 0600), 0) << std::strerror(errno);
#endif
  for (const Case& c : cases) {
    DeviceList list = ReadDeviceList(c.path);
    EXPECT_EQ(list.fault, c.fault) << c.path;
    EXPECT_EQ(list.error, c.error);
    EXPECT_EQ(list.entries.size(), c.records) << c.path;
  }
}

TEST(ReadDeviceListTest, AFileAtTheBoundIsRead) {
  TempDir dir;
  const std::string record = "dev 10.0.0.1 5000 5001\n";
  std::string text(kMaxDeviceListBytes, ' ');
  text.replace(0, record.size(), record);
  dir.Write("devlist.txt", text);
  DeviceList list = ReadDeviceList(dir.path() + "/devlist.txt");
  EXPECT_EQ(list.fault, DeviceListFault::kNone) << list.error;
  EXPECT_EQ(list.entries.size(), 1u);
}

TEST(ReadDeviceListTest, AStopAskedForEndsTheReading) {
  TempDir dir;
  dir.Write("devlist.txt", "a 1.1.1.1 1 2\n");
  std::atomic<bool> stop{true};
  DeviceList list = ReadDeviceList(dir.path() + "/devlist.txt", &stop);
  EXPECT_EQ(list.fault, DeviceListFault::kUnreadable);
  EXPECT_EQ(list.error, "cannot read '" + dir.path() + "/devlist.txt': stopped before the end");
  EXPECT_TRUE(list.entries.empty());
  // The records of a long list are split up to the stop and no further.
  std::string text;
  for (int i = 0; i < 10000; ++i) text += "a 1.1.1.1 1 2\n";
  std::vector<DeviceEntry> entries;
  EXPECT_EQ(ParseDeviceList(text, "list.txt", &entries, &stop), "stopped before the end");
  EXPECT_LT(entries.size(), 10000u);
}

// The records as "NAME IP RPORT WPORT", one a string.
std::vector<std::string> Rows(const std::vector<DeviceEntry>& entries) {
  std::vector<std::string> rows;
  for (const DeviceEntry& entry : entries)
    rows.push_back(entry.name + " " + entry.ipAddress + " " + entry.rport + " " + entry.wport);
  return rows;
}

// When a list read once may be used again: the rule on two looks at its path.
TEST(SameDeviceListTest, UsedAgainOnlyWhileNothingChanged) {
  DeviceListStamp read;
  read.file = {FileKind::kRegular, 1, 100, 4096, 1000, 2000};
  auto with = [&read](auto change) {
    DeviceListStamp now = read;
    change(now);
    return now;
  };
  struct Case {
    const char* what;
    DeviceListStamp read, now;
    bool same;
  } cases[] = {
      {"nothing changed", read, read, true},
      {"read in the tick it was written, that tick now past",
       with([](auto& s) { s.settled = false; }), read, false},
      {"read in the tick it was written, that tick not yet past",
       with([](auto& s) { s.settled = false; }), with([](auto& s) { s.settled = false; }), true},
      {"written in its tick, another size", with([](auto& s) { s.settled = false; }),
       with([](auto& s) { s.settled = false; s.file.size = 4097; }), false},
      {"another size", read, with([](auto& s) { s.file.size = 4097; }), false},
      {"written since", read, with([](auto& s) { s.file.modifiedNs = 1001; }), false},
      {"its attributes changed", read, with([](auto& s) { s.file.changedNs = 2001; }), false},
      {"replaced by another file", read, with([](auto& s) { s.file.inode = 101; }), false},
      {"on another file system", read, with([](auto& s) { s.file.device = 2; }), false},
      {"a FIFO in its place", read, with([](auto& s) { s.file.kind = FileKind::kFifo; }), false},
      {"removed", read, with([](auto& s) { s.lookError = ENOENT; }), false},
      {"missing, still missing", with([](auto& s) { s.lookError = ENOENT; s.file = {}; }),
       with([](auto& s) { s.lookError = ENOENT; s.file = {}; }), true},
      {"missing, now there", with([](auto& s) { s.lookError = ENOENT; s.file = {}; }), read, false},
      {"missing, now not allowed", with([](auto& s) { s.lookError = ENOENT; }),
       with([](auto& s) { s.lookError = EACCES; }), false},
  };
  for (const Case& c : cases) EXPECT_EQ(SameDeviceList(c.read, c.now), c.same) << c.what;
}

// The looks at real files: each way a list is changed shows.
TEST(SameDeviceListTest, EachWayOfChangingAFileShows) {
  TempDir dir;
  const std::string path = dir.path() + "/devlist.txt";
  const std::string record = "dev 10.0.0.1 5000 5001\n";
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  auto write = [&](const std::string& name, const std::string& text) {
    dir.Write(name, text);
    std::filesystem::last_write_time(dir.path() + "/" + name, old);
  };
  write("devlist.txt", record);
  DeviceListStamp first = LookAtDeviceList(path);
  EXPECT_TRUE(first.settled);
  EXPECT_TRUE(SameDeviceList(first, LookAtDeviceList(path)));
#ifndef _WIN32
  // Another file of the same size and time put in its place. (Windows gives
  // no file numbers here, and no program keeps a list between readings there.)
  write("next.txt", "dev 10.0.0.1 5000 5002\n");
  std::filesystem::rename(dir.path() + "/next.txt", path);
  DeviceListStamp renamed = LookAtDeviceList(path);
  EXPECT_FALSE(SameDeviceList(first, renamed));
  EXPECT_TRUE(SameDeviceList(renamed, LookAtDeviceList(path)));
  first = renamed;
#endif
  // Written in place, with another size.
  write("devlist.txt", record + record);
  DeviceListStamp longer = LookAtDeviceList(path);
  EXPECT_FALSE(SameDeviceList(first, longer));
  // Just written: the look is not settled, and the list is the one read
  // until it is (the table above has the reading once it has settled).
  dir.Write("devlist.txt", record);
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() +
                                             std::chrono::hours(1));
  DeviceListStamp fresh = LookAtDeviceList(path);
  EXPECT_FALSE(fresh.settled);
  EXPECT_FALSE(SameDeviceList(longer, fresh));
  EXPECT_TRUE(SameDeviceList(fresh, LookAtDeviceList(path)));
  std::filesystem::remove(path);
  DeviceListStamp gone = LookAtDeviceList(path);
  EXPECT_EQ(gone.lookError, ENOENT);
  EXPECT_TRUE(SameDeviceList(gone, LookAtDeviceList(path)));
  EXPECT_EQ(LookAtDeviceList(path).lookError, ENOENT);
  EXPECT_EQ(ReadDeviceList(path).fault, DeviceListFault::kCannotOpen);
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
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.Write("devlist.txt", c.contents);
    DeviceList list = ReadDeviceList(dir.path() + "/devlist.txt");
    ASSERT_EQ(list.fault, DeviceListFault::kNone) << list.error;
    EXPECT_EQ(IsSimulatorDeviceList(list.entries), c.simulators)
        << testing::PrintToString(c.contents);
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

// A list is never written through a link, whatever it points at: the write
// is refused in the open itself, and what the link names is left as it was.
TEST(WriteDeviceListTest, NeverThroughALink) {
#ifdef _WIN32
  GTEST_SKIP() << "links need a privilege on Windows";
#else
  TempDir dir;
  dir.Write("kept.txt", "kept\n");
  struct Case {
    const char* link;
    const char* target;
  } cases[] = {{"to-a-file", "kept.txt"}, {"dangling", "made-through-the-link.txt"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    const std::string link = dir.path() + "/" + c.link;
    ASSERT_EQ(symlink(c.target, link.c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(WriteDeviceList(link.c_str(), {{"a", "1.2.3.4", "5", "6"}}), ELOOP);
  }
  std::ifstream kept(dir.path() + "/kept.txt");
  std::stringstream text;
  text << kept.rdbuf();
  EXPECT_EQ(text.str(), "kept\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/made-through-the-link.txt"));
#endif
}

}  // namespace
