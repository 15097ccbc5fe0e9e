#include "packed_ledger.h"

#include <cstdint>
#include <cstring>

namespace {

static_assert(sizeof(LetterLedger::owed) == kLetterCount);
// A field added to the ledger must be packed too.
static_assert(sizeof(LetterLedger) == 392, "pack and unpack every field of the ledger");

// The packed form: a byte of flags, the scalar fields the flags name, then
// one entry for each letter that holds something, up to the end. Numbers
// go in 7 bits a byte, signed ones zigzagged so that small negatives are
// small too. A letter's quarantine's end is counted from the letter's
// before it and its answer's time from its quarantine's end, so that the
// time since the base (up to 2^30 ms, 5 bytes) is said once and the rest
// in a byte or three.

// The flags byte.
constexpr unsigned kLetterSet = 1u << 0;      // `letter` is not "a": its byte follows
constexpr unsigned kAnySent = 1u << 1;
constexpr unsigned kRetryPending = 1u << 2;
constexpr unsigned kAwaiting = 1u << 3;
constexpr unsigned kCopyWindowWide = 1u << 4;
constexpr unsigned kBaseSet = 1u << 5;        // `baseMs` follows
constexpr unsigned kCopiesSet = 1u << 6;      // the four copy fields follow
constexpr unsigned kAnsweredSet = 1u << 7;    // `answered` follows: not the letters with answers

// An entry's first byte: the letter's index, then which of its fields follow.
constexpr unsigned kIndexBits = 0x1f;
constexpr unsigned kOwedSet = 1u << 5;
constexpr unsigned kQuarantineSet = 1u << 6;
constexpr unsigned kAnswerSet = 1u << 7;  // its time and its hash

// At most 10 bytes for a 64-bit number, 5 for a 32-bit one or a difference of two.
constexpr std::size_t kMostBytes = PackedLedger::kMostBytes;
constexpr unsigned char kOnHeap = 0xff;
static_assert(PackedLedger::kInlineBytes < kOnHeap);
static_assert(kMostBytes <= UINT16_MAX, "the heap block's size is kept in 16 bits");

// A frame's quarantine ends QuarantineMs after it went and its answer
// comes within its wait: from its quarantine's end less the shortest
// quarantine, an answer's time is about its round trip.
const long long kAnswerFromQuarantineMs = QuarantineMs(0);

// A fresh ledger, copied whole: faster than one built field by field.
constexpr LetterLedger kFresh{};

std::uint64_t ZigZag(long long value) {
  std::uint64_t bits = static_cast<std::uint64_t>(value);
  return (bits << 1) ^ (0 - (bits >> 63));
}

long long UnZigZag(std::uint64_t bits) {
  return static_cast<long long>((bits >> 1) ^ (0 - (bits & 1)));
}

class Writer {
 public:
  explicit Writer(unsigned char* at) : at_(at) {}
  void Byte(unsigned value) { *at_++ = static_cast<unsigned char>(value); }
  void Raw(std::uint32_t value) {
    std::memcpy(at_, &value, sizeof value);
    at_ += sizeof value;
  }
  void Varint(std::uint64_t value) {
    for (; value >= 0x80; value >>= 7) Byte((value & 0x7f) | 0x80);
    Byte(static_cast<unsigned>(value));
  }
  void Signed(long long value) { Varint(ZigZag(value)); }
  unsigned char* At() const { return at_; }

 private:
  unsigned char* at_;
};

class Reader {
 public:
  Reader(const unsigned char* at, std::size_t size) : at_(at), end_(at + size) {}
  bool More() const { return at_ < end_; }
  unsigned Byte() { return *at_++; }
  std::uint32_t Raw() {
    std::uint32_t value;
    std::memcpy(&value, at_, sizeof value);
    at_ += sizeof value;
    return value;
  }
  std::uint64_t Varint() {
    std::uint64_t value = 0;
    for (int shift = 0;; shift += 7) {
      unsigned byte = Byte();
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return value;
    }
  }
  long long Signed() { return UnZigZag(Varint()); }
  void Fail() {}

 private:
  const unsigned char* at_;
  const unsigned char* end_;
};

// A Reader of bytes from outside (a file): past the end it reads zeros and
// fails, and a number of more than 10 bytes fails, so that no input reads
// out of bounds or loops.
class CheckedReader {
 public:
  CheckedReader(const unsigned char* at, std::size_t size) : at_(at), end_(at + size) {}
  bool More() const { return at_ < end_ && good_; }
  bool Good() const { return good_; }
  void Fail() { good_ = false; }
  unsigned Byte() {
    if (at_ == end_) {
      good_ = false;
      return 0;
    }
    return *at_++;
  }
  std::uint32_t Raw() {
    std::uint32_t value = 0;
    if (end_ - at_ < static_cast<std::ptrdiff_t>(sizeof value)) {
      good_ = false;
      return 0;
    }
    std::memcpy(&value, at_, sizeof value);
    at_ += sizeof value;
    return value;
  }
  std::uint64_t Varint() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64 && good_; shift += 7) {
      unsigned byte = Byte();
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return value;
    }
    good_ = false;
    return 0;
  }
  long long Signed() { return UnZigZag(Varint()); }

 private:
  const unsigned char* at_;
  const unsigned char* end_;
  bool good_ = true;
};

bool HoldsAnswer(const LetterLedger& ledger, int i) {
  return ledger.answeredAt[i] != 0 || ledger.answerHashes[i] != 0;
}

bool HoldsCopies(const LetterLedger& ledger) {
  return ledger.copyWindowMs != 0 || ledger.lastCopyMs != 0 || ledger.copyAgeMostMs != 0 ||
         ledger.copiesMeasured != 0;
}

// A bit for each letter: those that hold anything, and those that hold an
// answer (`answered` as it mostly is).
struct LetterBits {
  std::uint32_t held = 0;
  std::uint32_t answers = 0;
};

// Letters `i` and `i + 1` of `fields`, their bits side by side.
template <typename Field>
std::uint64_t TwoOf(const Field (&fields)[kLetterCount], int i) {
  static_assert(sizeof(Field) == 4);
  std::uint64_t two;
  std::memcpy(&two, &fields[i], sizeof two);
  return two;
}

LetterBits BitsOf(const LetterLedger& ledger) {
  static_assert(kLetterCount % 2 == 0);
  LetterBits bits;
  // Two letters at a time: nearly all of them hold nothing, and a test of
  // their fields' bits together passes them by.
  for (int i = 0; i < kLetterCount; i += 2) {
    std::uint16_t owed;
    std::memcpy(&owed, &ledger.owed[i], sizeof owed);
    if ((TwoOf(ledger.quarantineEnds, i) | TwoOf(ledger.answeredAt, i) |
         TwoOf(ledger.answerHashes, i) | owed) == 0)
      continue;
    for (int j = i; j < i + 2; ++j) {
      bits.held |= std::uint32_t{HoldsLetter(ledger, j)} << j;
      bits.answers |= std::uint32_t{HoldsAnswer(ledger, j)} << j;
    }
  }
  return bits;
}

unsigned Flags(const LetterLedger& ledger, const LetterBits& bits) {
  return (ledger.letter != 'a' ? kLetterSet : 0) | (ledger.anySent ? kAnySent : 0) |
         (ledger.retryPending ? kRetryPending : 0) | (ledger.awaiting ? kAwaiting : 0) |
         (ledger.copyWindowWide ? kCopyWindowWide : 0) | (ledger.baseMs != 0 ? kBaseSet : 0) |
         (HoldsCopies(ledger) ? kCopiesSet : 0) |
         (ledger.answered != bits.answers ? kAnsweredSet : 0);
}

// Writes the flags and the scalar fields they name.
void WriteScalars(const LetterLedger& ledger, const LetterBits& bits, Writer* out) {
  unsigned flags = Flags(ledger, bits);
  out->Byte(flags);
  if (flags & kLetterSet) out->Byte(static_cast<unsigned char>(ledger.letter));
  if (flags & kBaseSet) out->Signed(ledger.baseMs);
  if (flags & kAnsweredSet) out->Raw(ledger.answered);
  if (flags & kCopiesSet) {
    out->Signed(ledger.copyWindowMs);
    out->Signed(ledger.lastCopyMs);
    out->Signed(ledger.copyAgeMostMs);
    out->Signed(ledger.copiesMeasured);
  }
}

// Reads the scalar fields; returns the flags.
template <typename In>
unsigned ReadScalars(In* in, LetterLedger* ledger) {
  unsigned flags = in->Byte();
  if (flags & kLetterSet) ledger->letter = static_cast<char>(in->Byte());
  ledger->anySent = (flags & kAnySent) != 0;
  ledger->retryPending = (flags & kRetryPending) != 0;
  ledger->awaiting = (flags & kAwaiting) != 0;
  ledger->copyWindowWide = (flags & kCopyWindowWide) != 0;
  if (flags & kBaseSet) ledger->baseMs = in->Signed();
  if (flags & kAnsweredSet) ledger->answered = in->Raw();
  if (flags & kCopiesSet) {
    ledger->copyWindowMs = in->Signed();
    ledger->lastCopyMs = in->Signed();
    ledger->copyAgeMostMs = static_cast<std::int32_t>(in->Signed());
    ledger->copiesMeasured = static_cast<std::int32_t>(in->Signed());
  }
  return flags;
}

// The time an answer is counted from: its letter's quarantine's end, when it has one.
long long AnswerFrom(unsigned head, std::int32_t quarantineEnds) {
  return (head & kQuarantineSet) ? quarantineEnds - kAnswerFromQuarantineMs : 0;
}

// Writes the letters that hold something, each quarantine's end from the one before.
void WriteLetters(const LetterLedger& ledger, const LetterBits& bits, Writer* out) {
  long long lastEnds = 0;
  for (std::uint32_t held = bits.held; held != 0; held &= held - 1) {
    int i = __builtin_ctz(held);  // the next letter that holds something
    unsigned head = static_cast<unsigned>(i) | (ledger.owed[i] != 0 ? kOwedSet : 0) |
                    (ledger.quarantineEnds[i] != 0 ? kQuarantineSet : 0) |
                    ((bits.answers >> i & 1) != 0 ? kAnswerSet : 0);
    out->Byte(head);
    if (head & kOwedSet) out->Byte(ledger.owed[i]);
    if (head & kQuarantineSet) {
      out->Signed(ledger.quarantineEnds[i] - lastEnds);
      lastEnds = ledger.quarantineEnds[i];
    }
    if (head & kAnswerSet) {
      out->Signed(ledger.answeredAt[i] - AnswerFrom(head, ledger.quarantineEnds[i]));
      out->Raw(ledger.answerHashes[i]);
    }
  }
}

// `a + b`, wrapping: numbers read from a file may be any.
long long Sum(long long a, long long b) {
  return static_cast<long long>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

// Reads the letters up to the end; `answered` is that of the letters with answers, unless told.
template <typename In>
void ReadLetters(In* in, LetterLedger* ledger, bool answeredSet) {
  long long lastEnds = 0;
  std::uint32_t answerBits = 0;
  while (in->More()) {
    unsigned head = in->Byte();
    unsigned i = head & kIndexBits;
    if (i >= kLetterCount) {  // 26 to 31 fit the bits but name no letter
      in->Fail();
      return;
    }
    if (head & kOwedSet) ledger->owed[i] = static_cast<std::uint8_t>(in->Byte());
    if (head & kQuarantineSet) {
      lastEnds = Sum(lastEnds, in->Signed());
      ledger->quarantineEnds[i] = static_cast<std::int32_t>(lastEnds);
    }
    if (head & kAnswerSet) {
      ledger->answeredAt[i] =
          static_cast<std::int32_t>(Sum(in->Signed(), AnswerFrom(head, ledger->quarantineEnds[i])));
      ledger->answerHashes[i] = in->Raw();
      answerBits |= std::uint32_t{1} << i;
    }
  }
  if (!answeredSet) ledger->answered = answerBits;
}

}  // namespace

PackedLedger::PackedLedger(PackedLedger&& other) noexcept {
  std::memcpy(bytes_, other.bytes_, sizeof bytes_);
  size_ = other.size_;
  other.size_ = 0;
}

PackedLedger& PackedLedger::operator=(PackedLedger&& other) noexcept {
  if (this != &other) {
    Clear();
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    size_ = other.size_;
    other.size_ = 0;
  }
  return *this;
}

void PackedLedger::Pack(const LetterLedger& ledger) {
  unsigned char bytes[kMostBytes];
  Writer out(bytes);
  LetterBits bits = BitsOf(ledger);
  WriteScalars(ledger, bits, &out);
  WriteLetters(ledger, bits, &out);
  std::size_t size = static_cast<std::size_t>(out.At() - bytes);
  Clear();
  if (size == 1 && bytes[0] == 0) return;  // a fresh ledger: nothing
  if (size <= kInlineBytes) {
    std::memcpy(bytes_, bytes, size);
    size_ = static_cast<unsigned char>(size);
    return;
  }
  unsigned char* block = new unsigned char[size];
  std::memcpy(block, bytes, size);
  std::uint16_t blockSize = static_cast<std::uint16_t>(size);
  std::memcpy(bytes_, &block, sizeof block);
  std::memcpy(bytes_ + sizeof block, &blockSize, sizeof blockSize);
  size_ = kOnHeap;
}

void PackedLedger::Unpack(LetterLedger* ledger) const {
  *ledger = kFresh;
  std::size_t size = size_ == kOnHeap ? HeapBytes() : size_;
  if (size == 0) return;
  Reader in(Data(), size);
  unsigned flags = ReadScalars(&in, ledger);
  ReadLetters(&in, ledger, (flags & kAnsweredSet) != 0);
}

void PackedLedger::Clear() {
  if (size_ == kOnHeap) delete[] Data();
  size_ = 0;
}

std::size_t PackedLedger::HeapBytes() const {
  if (size_ != kOnHeap) return 0;
  std::uint16_t blockSize;
  std::memcpy(&blockSize, bytes_ + sizeof(unsigned char*), sizeof blockSize);
  return blockSize;
}

const unsigned char* PackedLedger::Data() const {
  if (size_ != kOnHeap) return bytes_;
  const unsigned char* block;
  std::memcpy(&block, bytes_, sizeof block);
  return block;
}

std::size_t PackedLedger::Size() const { return size_ == kOnHeap ? HeapBytes() : size_; }

bool PackedLedger::FromBytes(const unsigned char* bytes, std::size_t size) {
  Clear();
  if (size == 0) return true;
  if (size > kMostBytes) return false;
  LetterLedger ledger = kFresh;
  CheckedReader in(bytes, size);
  unsigned flags = ReadScalars(&in, &ledger);
  ReadLetters(&in, &ledger, (flags & kAnsweredSet) != 0);
  // Packed again, only the very same bytes are its form: this refuses
  // letters out of order or twice, numbers too long or out of range, a
  // field set that holds its default, and whatever else Pack never makes.
  if (in.Good()) Pack(ledger);
  if (in.Good() && Size() == size && std::memcmp(Data(), bytes, size) == 0) return true;
  Clear();
  return false;
}
