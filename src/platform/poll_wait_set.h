// Wait sets kept as poll lists, for systems whose poll takes the whole list
// at every wait (poll, WSAPoll): the list, the tags, and the scan that
// starts where the last one stopped so that no ready channel starves.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

/// One wait set: poll entries of type `Entry` (pollfd, WSAPOLLFD) and their tags.
template <typename Entry>
struct PollWaitSet {
  std::vector<Entry> entries;
  std::vector<std::size_t> tags;
  std::size_t next = 0;  ///< where the next scan starts

  /// Stores the tags of at most `capacity` entries whose revents has a bit
  /// of `readyBits`, from where the last scan stopped; returns how many.
  std::size_t Collect(std::size_t* found, std::size_t capacity, short readyBits) {
    std::size_t count = entries.size(), stored = 0, i = next;
    for (std::size_t seen = 0; seen < count && stored < capacity; ++seen, i = (i + 1) % count) {
      if ((entries[i].revents & readyBits) == 0) continue;
      found[stored++] = tags[i];
      next = (i + 1) % count;
    }
    return stored;
  }
};

/// The open wait sets, numbered by their place; a closed set's number is reused.
template <typename Entry>
class PollWaitSets {
 public:
  /// Opens an empty set and returns its number.
  unsigned Open() {
    std::size_t free = 0;
    while (free < sets_.size() && sets_[free] != nullptr) ++free;
    if (free == sets_.size()) sets_.emplace_back();
    sets_[free] = std::make_unique<PollWaitSet<Entry>>();
    return static_cast<unsigned>(free);
  }
  /// The set numbered `number`, or null when none is open under it.
  PollWaitSet<Entry>* Find(unsigned number) {
    return number < sets_.size() ? sets_[number].get() : nullptr;
  }
  /// Closes the set numbered `number`; false when none is open under it.
  bool Close(unsigned number) {
    if (Find(number) == nullptr) return false;
    sets_[number].reset();
    return true;
  }

 private:
  std::vector<std::unique_ptr<PollWaitSet<Entry>>> sets_;
};
