// A hash table of 32-bit numbers found by 64-bit keys that the numbers
// themselves give, as a fleet's lanes give their reply addresses: it keeps
// no keys, only the numbers, so that a million of them take 8 MB at most
// where a std::unordered_map takes about 40. Open addressing with linear
// probes, never more than half full; numbers are added, never taken out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class IndexTable {
 public:
  /// No number: what Find gives for a key that has none.
  static constexpr std::uint32_t kNone = UINT32_MAX;

  /// The number under `key`, or kNone; `keyOf(number)` gives a number's key.
  template <typename KeyOf>
  std::uint32_t Find(std::uint64_t key, const KeyOf& keyOf) const {
    if (slots_.empty()) return kNone;
    for (std::size_t at = Home(key);; at = (at + 1) & (slots_.size() - 1)) {
      std::uint32_t number = slots_[at];
      if (number == kNone || keyOf(number) == key) return number;
    }
  }

  /// Adds `number` (not kNone) under `key`, which no number has yet.
  template <typename KeyOf>
  void Add(std::uint64_t key, std::uint32_t number, const KeyOf& keyOf) {
    if (2 * (count_ + 1) > slots_.size()) Grow(keyOf);
    Place(key, number);
    ++count_;
  }

  /// How many numbers it holds.
  std::size_t Size() const { return count_; }

 private:
  // The key's first slot: its bits mixed (a fleet's addresses differ in
  // their low bits only), then cut to the table's size, a power of two.
  std::size_t Home(std::uint64_t key) const {
    key ^= key >> 33;
    key *= 0xff51afd7ed558ccdULL;
    key ^= key >> 33;
    return static_cast<std::size_t>(key) & (slots_.size() - 1);
  }

  void Place(std::uint64_t key, std::uint32_t number) {
    std::size_t at = Home(key);
    while (slots_[at] != kNone) at = (at + 1) & (slots_.size() - 1);
    slots_[at] = number;
  }

  template <typename KeyOf>
  void Grow(const KeyOf& keyOf) {
    std::vector<std::uint32_t> old(slots_.empty() ? 16 : 2 * slots_.size(), kNone);
    old.swap(slots_);
    for (std::uint32_t number : old)
      if (number != kNone) Place(keyOf(number), number);
  }

  std::vector<std::uint32_t> slots_;
  std::size_t count_ = 0;
};
