// The index table finds every number by its key through growth and
// collisions, and finds nothing for a key it was not given.
#include "index_table.h"

#include <gtest/gtest.h>

#include <cstdint>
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
    EXPECT_EQ(table.Find(keys[0], keyOf), IndexTable::kNone);
    for (std::uint32_t i = 0; i < test.count; ++i) {
      table.Add(keys[i], i, keyOf);
      // Those before stay found as it grows.
      if (i % 97 == 0) {
        for (std::uint32_t j = 0; j <= i; ++j) ASSERT_EQ(table.Find(keys[j], keyOf), j);
      }
    }
    EXPECT_EQ(table.Size(), test.count);
    for (std::uint32_t i = 0; i < test.count; ++i) EXPECT_EQ(table.Find(keys[i], keyOf), i);
    // Keys it was not given: beside each run and inside its gaps.
    EXPECT_EQ(table.Find(test.first + test.count * test.step, keyOf), IndexTable::kNone);
    if (test.step > 1) {
      EXPECT_EQ(table.Find(test.first + 1, keyOf), IndexTable::kNone);
    }
  }
}

}  // namespace
