// A hash table of 32-bit numbers, each standing for something its owner
// keeps (a fleet's lane, a device list's record), found by a 64-bit hash
// and a test of the thing itself: it keeps only the numbers, so that a
// million take 8 MB at most, where a std::unordered_map of keys takes
// about 40 and a node allocation each. Open addressing with linear probes,
// never more than half full; numbers are added, never taken out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class IndexTable {
 public:
  /// No number: what Find gives when none matches.
  static constexpr std::uint32_t kNone = UINT32_MAX;

  /// A number added under `hash` for which `matches(number)` is true, or
  /// kNone. Which one, when several match, is not told: add each thing once.
  template <typename Matches>
  std::uint32_t Find(std::uint64_t hash, const Matches& matches) const {
    if (slots_.empty()) return kNone;
    for (std::size_t at = Home(hash);; at = (at + 1) & (slots_.size() - 1)) {
      std::uint32_t number = slots_[at];
      if (number == kNone || matches(number)) return number;
    }
  }

  /// Adds `number` (not kNone) under `hash`; `hashOf(number)` gives the
  /// hash of a number added before, for when the table grows.
  template <typename HashOf>
  void Add(std::uint64_t hash, std::uint32_t number, const HashOf& hashOf) {
    if (2 * (count_ + 1) > slots_.size()) Grow(2 * (count_ + 1), hashOf);
    Place(hash, number);
    ++count_;
  }

  /// Room for `count` numbers in all, so that adding them never grows the
  /// table; call before the first Add.
  void Reserve(std::size_t count) {
    if (count_ == 0) Grow(2 * count, [](std::uint32_t) { return std::uint64_t{0}; });
  }

  /// How many numbers it holds.
  std::size_t Size() const { return count_; }

 private:
  // The hash's first slot: its bits mixed (a fleet's addresses differ in
  // their low bits only), then cut to the table's size, a power of two.
  std::size_t Home(std::uint64_t hash) const {
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdULL;
    hash ^= hash >> 33;
    return static_cast<std::size_t>(hash) & (slots_.size() - 1);
  }

  void Place(std::uint64_t hash, std::uint32_t number) {
    std::size_t at = Home(hash);
    while (slots_[at] != kNone) at = (at + 1) & (slots_.size() - 1);
    slots_[at] = number;
  }

  // To the least power of two of at least `slots` (16 at least).
  template <typename HashOf>
  void Grow(std::size_t slots, const HashOf& hashOf) {
    std::size_t size = 16;
    while (size < slots) size *= 2;
    std::vector<std::uint32_t> old(size, kNone);
    old.swap(slots_);
    for (std::uint32_t number : old)
      if (number != kNone) Place(hashOf(number), number);
  }

  std::vector<std::uint32_t> slots_;
  std::size_t count_ = 0;
};
