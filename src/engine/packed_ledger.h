// A lane's letters while no exchange uses it, in a few bytes: a fleet's
// lanes are at rest nearly all the time, and a full ledger keeps room for
// every letter where one or two hold anything. Packing and unpacking give
// back the very same ledger.
#pragma once

#include <cstddef>
#include <memory>

#include "letter_ledger.h"

/// A ledger packed: nothing for one that holds nothing, else its scalar
/// fields and only the letters that hold something.
class PackedLedger {
 public:
  /// Packs `ledger`, in place of what this held.
  void Pack(const LetterLedger& ledger);
  /// The ledger packed here (a fresh ledger when nothing was).
  void Unpack(LetterLedger* ledger) const;
  /// Holds nothing, as a fresh ledger packed.
  void Clear() { bytes_.reset(); }
  /// The bytes it keeps on the heap.
  std::size_t HeapBytes() const;

 private:
  std::unique_ptr<unsigned char[]> bytes_;
};
