// A lane's letters while no exchange uses it, in a few bytes: a fleet's
// lanes are at rest nearly all the time, and a full ledger keeps room for
// every letter where one or two hold anything. Packing and unpacking give
// back the very same ledger.
// The ledgers a fleet leaves (nothing yet, an exchange or two answered, a
// letter owed after a timeout) are kept inline, in the object itself, with
// no allocation; only a ledger with several letters holding something, or
// a copy window, takes a block on the heap.
#pragma once

#include <cstddef>

#include "letter_ledger.h"

/// A ledger packed: nothing for one that holds nothing, else its fields
/// that are not zero and only the letters that hold something, inline when
/// they fit. Moves are cheap; copies are not made.
class PackedLedger {
 public:
  /// Holds nothing, as a fresh ledger packed.
  PackedLedger() = default;
  /// Takes what `other` held; `other` then holds nothing.
  PackedLedger(PackedLedger&& other) noexcept;
  /// Takes what `other` held, in place of what this held; `other` then holds nothing.
  PackedLedger& operator=(PackedLedger&& other) noexcept;
  PackedLedger(const PackedLedger&) = delete;
  PackedLedger& operator=(const PackedLedger&) = delete;
  /// Frees the heap block, if any.
  ~PackedLedger() { Clear(); }

  /// Packs `ledger`, in place of what this held.
  void Pack(const LetterLedger& ledger);
  /// The ledger packed here (a fresh ledger when nothing was).
  void Unpack(LetterLedger* ledger) const;
  /// Holds nothing, as a fresh ledger packed.
  void Clear();
  /// The bytes it keeps on the heap: 0 when the ledger is held inline.
  std::size_t HeapBytes() const;
  /// The packed form's bytes, `Size()` of them (none for a fresh ledger).
  const unsigned char* Bytes() const { return Data(); }
  /// The packed form's byte count: 0 for a fresh ledger, at most kMostBytes.
  std::size_t Size() const;
  /// Takes the packed form `size` bytes at `bytes` hold, as read from a
  /// file: false, holding nothing, unless they are exactly what Pack makes
  /// of some ledger; never reads past them.
  bool FromBytes(const unsigned char* bytes, std::size_t size);

  /// The bytes a packed ledger holds inline.
  static constexpr std::size_t kInlineBytes = 31;
  /// The most bytes a packed form takes: flags, letter, a 64-bit base and
  /// `answered`, the copy fields, and every letter with all its fields.
  static constexpr std::size_t kMostBytes =
      1 + 1 + 10 + 4 + (10 + 10 + 5 + 5) + kLetterCount * (1 + 1 + 5 + 5 + 4);

 private:
  /// The packed bytes, wherever they are.
  const unsigned char* Data() const;

  // Inline: the packed bytes, `size_` of them. On the heap: the block's
  // address, then its size, copied in and out as bytes.
  unsigned char bytes_[kInlineBytes];
  unsigned char size_ = 0;  ///< inline bytes, or kOnHeap
};

static_assert(sizeof(PackedLedger) <= 32, "a resting lane's letters in at most 32 bytes");
