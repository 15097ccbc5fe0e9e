#include "packed_ledger.h"

#include <cstdint>
#include <cstring>

namespace {

static_assert(sizeof(LetterLedger::owed) == kLetterCount);
// A field added to the ledger must be packed too.
static_assert(sizeof(LetterLedger) == 392, "pack and unpack every field of the ledger");

// The bytes of the scalar fields, then a count and one entry for each letter that holds something.
constexpr std::size_t kScalarBytes = 4 * sizeof(bool) + sizeof(char) + sizeof(std::uint32_t) +
                                     3 * sizeof(long long) + 2 * sizeof(std::int32_t) + 1;
constexpr std::size_t kEntryBytes = 2 + 3 * sizeof(std::uint32_t);

class Writer {
 public:
  explicit Writer(unsigned char* at) : at_(at) {}
  template <typename T>
  void Put(const T& value) {
    std::memcpy(at_, &value, sizeof value);
    at_ += sizeof value;
  }

 private:
  unsigned char* at_;
};

class Reader {
 public:
  explicit Reader(const unsigned char* at) : at_(at) {}
  template <typename T>
  void Get(T* value) {
    std::memcpy(value, at_, sizeof *value);
    at_ += sizeof *value;
  }

 private:
  const unsigned char* at_;
};

bool HoldsNothing(const LetterLedger& ledger) {
  LetterLedger fresh;
  bool scalarsFresh = ledger.letter == fresh.letter && !ledger.anySent && !ledger.retryPending &&
                      !ledger.awaiting && ledger.answered == 0 && ledger.baseMs == 0 &&
                      ledger.copyWindowMs == 0 && ledger.lastCopyMs == 0 &&
                      ledger.copyAgeMostMs == 0 && ledger.copiesMeasured == 0 &&
                      !ledger.copyWindowWide;
  if (!scalarsFresh) return false;
  for (int i = 0; i < kLetterCount; ++i)
    if (HoldsLetter(ledger, i)) return false;
  return true;
}

}  // namespace

void PackedLedger::Pack(const LetterLedger& ledger) {
  bytes_.reset();
  if (HoldsNothing(ledger)) return;
  unsigned char count = 0;
  for (int i = 0; i < kLetterCount; ++i)
    count = static_cast<unsigned char>(count + (HoldsLetter(ledger, i) ? 1 : 0));
  bytes_ = std::make_unique<unsigned char[]>(kScalarBytes + count * kEntryBytes);
  Writer out(bytes_.get());
  out.Put(ledger.letter);
  out.Put(ledger.anySent);
  out.Put(ledger.retryPending);
  out.Put(ledger.awaiting);
  out.Put(ledger.copyWindowWide);
  out.Put(ledger.answered);
  out.Put(ledger.baseMs);
  out.Put(ledger.copyWindowMs);
  out.Put(ledger.lastCopyMs);
  out.Put(ledger.copyAgeMostMs);
  out.Put(ledger.copiesMeasured);
  out.Put(count);
  for (int i = 0; i < kLetterCount; ++i) {
    if (!HoldsLetter(ledger, i)) continue;
    out.Put(static_cast<unsigned char>(i));
    out.Put(ledger.owed[i]);
    out.Put(ledger.quarantineEnds[i]);
    out.Put(ledger.answeredAt[i]);
    out.Put(ledger.answerHashes[i]);
  }
}

void PackedLedger::Unpack(LetterLedger* ledger) const {
  *ledger = LetterLedger();
  if (!bytes_) return;
  Reader in(bytes_.get());
  in.Get(&ledger->letter);
  in.Get(&ledger->anySent);
  in.Get(&ledger->retryPending);
  in.Get(&ledger->awaiting);
  in.Get(&ledger->copyWindowWide);
  in.Get(&ledger->answered);
  in.Get(&ledger->baseMs);
  in.Get(&ledger->copyWindowMs);
  in.Get(&ledger->lastCopyMs);
  in.Get(&ledger->copyAgeMostMs);
  in.Get(&ledger->copiesMeasured);
  unsigned char count = 0;
  in.Get(&count);
  for (int entry = 0; entry < count; ++entry) {
    unsigned char i = 0;
    in.Get(&i);
    in.Get(&ledger->owed[i]);
    in.Get(&ledger->quarantineEnds[i]);
    in.Get(&ledger->answeredAt[i]);
    in.Get(&ledger->answerHashes[i]);
  }
}

std::size_t PackedLedger::HeapBytes() const {
  if (!bytes_) return 0;
  unsigned char count = bytes_[kScalarBytes - 1];
  return kScalarBytes + count * kEntryBytes;
}
