// The index table finds every number by its key through growth and
// collisions, and finds nothing for a key it was not given; numbers whose
// hashes collide are told apart by the owner's test.
#include "index_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Keys as a fleet's reply addresses give them: (address << 16 | port),
// the addresses in a row, or all one address on many ports.
struct KeyCase {
  const char* what;
  std::uint64_t first;
  std::uint64_t step;
  std::uint32_t count;
};

// The number whose key is `key`, keys standing for their own hashes.
std::uint32_t Find(const IndexTable& table, const std::vector<std::uint64_t>& keys,
                   std::uint64_t key) {
  return table.Find(key, [&](std::uint32_t number) { return keys.at(number) == key; });
}

TEST(IndexTable, FindsEachNumberByItsKeyAndNothingElse) {
  const KeyCase cases[] = {
      {"one", 0x7f00000217ffULL, 1, 1},
      {"addresses in a row, one port", 0x0a8000011770ULL, 1ULL << 16, 5000},
      {"one address, ports in a row", 0x7f0000020001ULL, 1, 3000},
      {"a power-of-two stride", 0, 1ULL << 32, 1000},
      {"key 0 and up", 0, 1, 17},  // across the first growth, at 8 of 16
  };
  for (const KeyCase& test : cases) {
    SCOPED_TRACE(test.what);
    std::vector<std::uint64_t> keys;
    for (std::uint32_t i = 0; i < test.count; ++i) keys.push_back(test.first + i * test.step);
    auto keyOf = [&keys](std::uint32_t number) { return keys.at(number); };
    IndexTable table;
    EXPECT_EQ(Find(table, keys, keys[0]), IndexTable::kNone);
    for (std::uint32_t i = 0; i < test.count; ++i) {
      table.Add(keys[i], i, keyOf);
      // Those before stay found as it grows.
      if (i % 97 == 0) {
        for (std::uint32_t j = 0; j <= i; ++j) ASSERT_EQ(Find(table, keys, keys[j]), j);
      }
    }
    EXPECT_EQ(table.Size(), test.count);
    for (std::uint32_t i = 0; i < test.count; ++i) EXPECT_EQ(Find(table, keys, keys[i]), i);
    // Keys it was not given: beside each run and inside its gaps.
    EXPECT_EQ(Find(table, keys, test.first + test.count * test.step), IndexTable::kNone);
    if (test.step > 1) {
      EXPECT_EQ(Find(table, keys, test.first + 1), IndexTable::kNone);
    }
  }
}

// Names under a hash that is the same for all, as a poor hash would give:
// each is still found, by the test; a table reserved up front finds them as well.
TEST(IndexTable, CollidingHashesAreToldApartByTheTest) {
  const std::vector<std::string> names = {"lab-1", "lab-2", "lab-10", "", "lab-3"};
  for (bool reserved : {false, true}) {
    SCOPED_TRACE(reserved ? "reserved" : "grown");
    IndexTable table;
    if (reserved) table.Reserve(names.size());
    auto hashOf = [](std::uint32_t) { return std::uint64_t{42}; };
    for (std::uint32_t i = 0; i < names.size(); ++i) table.Add(42, i, hashOf);
    auto find = [&](const std::string& name) {
      return table.Find(42, [&](std::uint32_t number) { return names[number] == name; });
    };
    EXPECT_EQ(find("lab-1"), 0u);
    EXPECT_EQ(find("lab-2"), 1u);
    EXPECT_EQ(find("lab-10"), 2u);
    EXPECT_EQ(find(""), 3u);
    EXPECT_EQ(find("lab-3"), 4u);
    EXPECT_EQ(find("lab-4"), IndexTable::kNone);
  }
}

}  // namespace
