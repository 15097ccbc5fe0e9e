// ombrel_list_name through the real shared library: the names a pattern
// picks, in the list's order, nothing sent, and each way it fails.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ombrel.h"
#include "test_support.h"

namespace {

// Every name ombrel_list_name gives for `pattern`, until OMBREL_ERR_DONE.
std::vector<std::string> Listed(const std::string& path, const char* pattern) {
  std::vector<std::string> names;
  char name[64];
  for (std::int32_t i = 0; i < 100; ++i) {
    int status = ombrel_list_name(path.c_str(), pattern, i, name, sizeof name);
    if (status == OMBREL_ERR_DONE) return names;
    EXPECT_EQ(status, OMBREL_OK) << ombrel_last_error();
    names.push_back(name);
  }
  ADD_FAILURE() << "no end to the list";
  return names;
}

TEST(ListName, GivesThePatternsNamesInTheListsOrderOncePerName) {
  TempDir dir;
  // lab-2's second record and the short record of lab-9 (listed, not opened) included.
  dir.Write("devlist.txt",
            "lab-2 127.0.0.2 5000 5001\npump 127.0.0.3 5000 5001\n"
            "lab-1 127.0.0.4 5000 5001\nlab-2 127.0.0.5 5000 5001\nlab-9 127.0.0.6\n");
  const std::string path = dir.path() + "/devlist.txt";
  struct Case {
    const char* pattern;
    std::vector<std::string> names;
  } cases[] = {
      {"lab-*", {"lab-2", "lab-1", "lab-9"}},
      {"*", {"lab-2", "pump", "lab-1", "lab-9"}},
      {"pump", {"pump"}},
      {"lab-[12]", {"lab-2", "lab-1"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Listed(path, c.pattern), c.names) << c.pattern;
}

// A bad record is one of the fleet's devices, so it is listed in its place,
// even when it is all a pattern picks; a later good record of its name is not.
TEST(ListName, ListsBadRecordsInTheirPlace) {
  TempDir dir;
  dir.Write("devlist.txt",
            "bad-0 127.0.0.2 0 5001\nlab-1 127.0.0.3 5000 5001\nlab-2 127.0.0.4 5000 99999\n"
            "lab-3 127.0.0.5 5000 5002\nlab-2 127.0.0.6 5000 5003\nbad-9 127.0.0.7 x 5001\n");
  const std::string path = dir.path() + "/devlist.txt";
  struct Case {
    const char* pattern;
    std::vector<std::string> names;
  } cases[] = {
      {"*", {"bad-0", "lab-1", "lab-2", "lab-3", "bad-9"}},
      {"lab-*", {"lab-1", "lab-2", "lab-3"}},
      {"bad-*", {"bad-0", "bad-9"}},
      {"lab-2", {"lab-2"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Listed(path, c.pattern), c.names) << c.pattern;
}

TEST(ListName, RefusesWhatItCannotListAndCutsLongNames) {
  TempDir dir;
  dir.Write("devlist.txt", "thermometer-1 127.0.0.2 5000 5001\n");
  const std::string path = dir.path() + "/devlist.txt";
  const std::string missing = dir.path() + "/none.txt";
  char name[8] = "x";
  struct Case {
    const char* path;
    const char* pattern;
    std::int32_t index;
    char* buffer;
    size_t size;
    int status;
    const char* error;  // what the last error holds
  } cases[] = {
      {missing.c_str(), "*", 0, name, sizeof name, OMBREL_ERR_DEVLIST, "none.txt"},
      {path.c_str(), "pump-*", 0, name, sizeof name, OMBREL_ERR_NOT_FOUND, "matches 'pump-*'"},
      {nullptr, "*", 0, name, sizeof name, OMBREL_ERR_ARGUMENT, "(null)"},
      {path.c_str(), nullptr, 0, name, sizeof name, OMBREL_ERR_ARGUMENT, "(null)"},
      {path.c_str(), "*", 0, nullptr, 10, OMBREL_ERR_ARGUMENT, "of size 10"},
      {path.c_str(), "*", -1, name, sizeof name, OMBREL_ERR_ARGUMENT, "index -1 is below 0"},
      {path.c_str(), "*", 1, name, sizeof name, OMBREL_ERR_DONE, ""},
      {path.c_str(), "*", 0, nullptr, 0, OMBREL_OK, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ombrel_list_name(c.path, c.pattern, c.index, c.buffer, c.size), c.status)
        << c.error;
    EXPECT_NE(std::string(ombrel_last_error()).find(c.error), std::string::npos)
        << ombrel_last_error();
    // Never an earlier call's name in the buffer given.
    if (c.buffer != nullptr) {
      EXPECT_STREQ(name, "");
    }
    name[0] = 'x';
  }
  ASSERT_EQ(ombrel_list_name(path.c_str(), "*", 0, name, sizeof name), OMBREL_OK);
  EXPECT_STREQ(name, "thermom");
}

}  // namespace
