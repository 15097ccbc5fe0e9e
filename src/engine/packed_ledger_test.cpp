// Packed ledgers give back the very ledger packed, whatever it holds, and
// keep the ledgers a fleet's lanes rest with inline, off the heap.
#include "packed_ledger.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

/// Every field of the two ledgers is the same.
void ExpectSame(const LetterLedger& want, const LetterLedger& got) {
  EXPECT_EQ(got.letter, want.letter);
  EXPECT_EQ(got.anySent, want.anySent);
  EXPECT_EQ(got.retryPending, want.retryPending);
  EXPECT_EQ(got.awaiting, want.awaiting);
  EXPECT_EQ(got.answered, want.answered);
  EXPECT_EQ(std::memcmp(got.owed, want.owed, sizeof want.owed), 0);
  EXPECT_EQ(std::memcmp(got.quarantineEnds, want.quarantineEnds, sizeof want.quarantineEnds), 0);
  EXPECT_EQ(std::memcmp(got.answeredAt, want.answeredAt, sizeof want.answeredAt), 0);
  EXPECT_EQ(std::memcmp(got.answerHashes, want.answerHashes, sizeof want.answerHashes), 0);
  EXPECT_EQ(got.baseMs, want.baseMs);
  EXPECT_EQ(got.copyWindowMs, want.copyWindowMs);
  EXPECT_EQ(got.lastCopyMs, want.lastCopyMs);
  EXPECT_EQ(got.copyAgeMostMs, want.copyAgeMostMs);
  EXPECT_EQ(got.copiesMeasured, want.copiesMeasured);
  EXPECT_EQ(got.copyWindowWide, want.copyWindowWide);
}

/// Packs `ledger`, unpacks it over a ledger that held something else, and
/// expects it back; returns the heap bytes it took packed.
std::size_t ExpectRoundTrip(const LetterLedger& ledger) {
  PackedLedger packed;
  packed.Pack(ledger);
  LetterLedger back;
  back.letter = 'q';  // whatever it held is replaced
  back.owed[3] = 9;
  back.answered = 1u << 7;
  back.baseMs = 5;
  packed.Unpack(&back);
  ExpectSame(ledger, back);
  // Its bytes, as a file keeps them, read back as the same ledger.
  PackedLedger read;
  EXPECT_TRUE(read.FromBytes(packed.Bytes(), packed.Size()));
  EXPECT_LE(packed.Size(), PackedLedger::kMostBytes);
  LetterLedger fromBytes;
  read.Unpack(&fromBytes);
  ExpectSame(ledger, fromBytes);
  return packed.HeapBytes();
}

using Fill = std::function<void(LetterLedger*)>;

// Every letter holds something, from `each(i, ledger)`.
Fill EveryLetter(std::function<void(int, LetterLedger*)> each) {
  return [each](LetterLedger* l) {
    for (int i = 0; i < kLetterCount; ++i) each(i, l);
  };
}

}  // namespace

TEST(PackedLedger, GivesBackTheVerySameLedger) {
  struct Case {
    const char* what;
    Fill fill;
    std::size_t mostBytes;  // on the heap, packed
  };
  const Case cases[] = {
      {"a fresh ledger takes nothing", [](LetterLedger*) {}, 0},
      {"one frame sent and answered, as in a fleet",
       [](LetterLedger* l) {
         l->letter = 'b';
         l->anySent = true;
         l->answered = 1u << 1;
         l->quarantineEnds[1] = 8120;
         l->answeredAt[1] = 120;
         l->answerHashes[1] = 0xdeadbeef;
         l->baseMs = 123456789;
       },
       0},
      {"the first and the last letter owed, a retry pending",
       [](LetterLedger* l) {
         l->letter = 'z';
         l->anySent = true;
         l->retryPending = true;
         l->awaiting = true;
         l->owed[0] = 2;
         l->quarantineEnds[0] = 8000;
         l->owed[25] = 1;
         l->quarantineEnds[25] = -5;
         l->baseMs = -7;
       },
       0},
      {"the copy window measured",
       [](LetterLedger* l) {
         l->copyWindowMs = 250;
         l->lastCopyMs = 99;
         l->copyAgeMostMs = 17;
         l->copiesMeasured = 8;
         l->copyWindowWide = true;
       },
       64},
      {"the copy window and its times at their extremes",
       [](LetterLedger* l) {
         l->copyWindowMs = LLONG_MAX;
         l->lastCopyMs = LLONG_MIN;
         l->copyAgeMostMs = INT32_MIN;
         l->copiesMeasured = INT32_MAX;
       },
       64},
      {"a letter with an answer's hash and no answered bit, as after a rebase",
       [](LetterLedger* l) {
         l->answerHashes[4] = 0x12345678;
         l->quarantineEnds[4] = 77;
       },
       0},
      {"answered bits with no answer held, and bits past the last letter",
       [](LetterLedger* l) { l->answered = 0xffffffffu; },
       0},
      {"an answered time alone, and one of -1 beside a quarantine's end",
       [](LetterLedger* l) {
         l->answeredAt[2] = 1;
         l->answered = 1u << 2;
         l->quarantineEnds[9] = INT32_MAX;
         l->answeredAt[9] = -1;
       },
       0},
      {"a letter owed with no time, and a letter not among the 26",
       [](LetterLedger* l) {
         l->owed[13] = 255;
         l->letter = static_cast<char>(0xff);
       },
       0},
      {"every letter holding something",
       EveryLetter([](int i, LetterLedger* l) {
         l->owed[i] = static_cast<std::uint8_t>(i + 1);
         l->quarantineEnds[i] = 1000 * i;
         l->answeredAt[i] = -i;
         l->answerHashes[i] = 0x01010101u * static_cast<unsigned>(i);
       }),
       sizeof(LetterLedger) + 16},  // a full ledger's bytes and a few
      {"every field at its least",
       EveryLetter([](int i, LetterLedger* l) {
         l->letter = CHAR_MIN;
         l->owed[i] = 1;
         l->quarantineEnds[i] = INT32_MIN;
         l->answeredAt[i] = INT32_MIN;
         l->answerHashes[i] = 1;
         l->baseMs = LLONG_MIN;
         l->copyWindowMs = l->lastCopyMs = LLONG_MIN;
         l->copyAgeMostMs = l->copiesMeasured = INT32_MIN;
         l->answered = 1;
       }),
       sizeof(LetterLedger) + 128},
      {"every field at its most, the times as far apart as they go",
       EveryLetter([](int i, LetterLedger* l) {
         l->letter = CHAR_MAX;
         l->anySent = l->retryPending = l->awaiting = l->copyWindowWide = true;
         l->owed[i] = 255;
         l->quarantineEnds[i] = i % 2 ? INT32_MAX : INT32_MIN;
         l->answeredAt[i] = i % 2 ? INT32_MIN : INT32_MAX;
         l->answerHashes[i] = 0xffffffffu;
         l->baseMs = LLONG_MAX;
         l->copyWindowMs = l->lastCopyMs = LLONG_MAX;
         l->copyAgeMostMs = l->copiesMeasured = INT32_MAX;
         l->answered = 0xfffffffeu;
       }),
       sizeof(LetterLedger) + 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LetterLedger ledger;
    c.fill(&ledger);
    EXPECT_LE(ExpectRoundTrip(ledger), c.mostBytes);
  }
}

TEST(PackedLedger, GivesBackEveryBaseAndTimeAsItWas) {
  const long long bases[] = {0, 1, -1, 127, 128, -129, 1LL << 40, -(1LL << 40), LLONG_MAX,
                             LLONG_MIN};
  const std::int32_t times[] = {0, 1, -1, 63, 64, -65, 8000, -8000, 1 << 30, INT32_MAX,
                                INT32_MIN};
  for (long long base : bases) {
    for (std::int32_t time : times) {
      SCOPED_TRACE("base " + std::to_string(base) + ", time " + std::to_string(time));
      LetterLedger ledger;
      ledger.baseMs = base;
      ledger.quarantineEnds[0] = time;
      ledger.answeredAt[0] = time;
      ledger.quarantineEnds[1] = ~time;  // at the other end of the range
      ledger.answeredAt[1] = time ^ INT32_MIN;
      ledger.answerHashes[1] = static_cast<std::uint32_t>(time);
      ExpectRoundTrip(ledger);
    }
  }
}

TEST(PackedLedger, GivesBackLedgersOfAnyMixOfFields) {
  std::mt19937 random(20270101);  // the same ledgers at every run
  const std::int32_t values[] = {0, 0, 0, 1, -1, 8001, -8001, INT32_MAX, INT32_MIN, 1 << 29};
  auto pick = [&]() {
    std::int32_t value = values[random() % (sizeof values / sizeof values[0])];
    return value == 1 << 29 ? static_cast<std::int32_t>(random()) : value;
  };
  for (int round = 0; round < 2000; ++round) {
    SCOPED_TRACE("ledger " + std::to_string(round));
    LetterLedger ledger;
    ledger.letter = static_cast<char>(random());
    unsigned flags = random();
    ledger.anySent = flags & 1;
    ledger.retryPending = flags & 2;
    ledger.awaiting = flags & 4;
    ledger.copyWindowWide = flags & 8;
    ledger.answered = flags & 16 ? random() : 0;
    std::uint64_t base = flags & 32 ? std::uint64_t{random()} << (random() % 33) : 0;
    ledger.baseMs = static_cast<long long>(flags & 64 ? 0 - base : base);
    if (flags & 128) {
      ledger.copyWindowMs = pick();
      ledger.lastCopyMs = static_cast<long long>(pick()) * pick();
      ledger.copyAgeMostMs = pick();
      ledger.copiesMeasured = pick();
    }
    int letters = static_cast<int>(random() % 27);
    for (int n = 0; n < letters; ++n) {
      int i = static_cast<int>(random() % kLetterCount);
      ledger.owed[i] = static_cast<std::uint8_t>(pick());
      ledger.quarantineEnds[i] = pick();
      ledger.answeredAt[i] = pick();
      ledger.answerHashes[i] = static_cast<std::uint32_t>(pick());
      if (random() % 2) ledger.answered |= 1u << i;
    }
    ExpectRoundTrip(ledger);
    if (HasFailure()) break;  // one ledger's failures are enough to read
  }
}

namespace {

// The text a device's reply under `letter` carries.
std::string ReplyText(char letter) { return std::string(1, letter) + "OK#1C"; }

// Exchanges as the engine has them, one after the other, on the caller's clock.
class Lane {
 public:
  Lane(long long nowMs, long long timeoutMs) : nowMs_(nowMs), timeoutMs_(timeoutMs) {}
  // A new exchange's frame, answered `tripMs` later.
  void Answered(long long tripMs) {
    Send(false);
    nowMs_ += tripMs;
    CountReply(&ledger_, ReplyText(ledger_.letter), nowMs_);
    RecordAnswered(&ledger_);
  }
  // A frame that gets no reply within its timeout: a new exchange's, or a retry.
  void TimedOut(bool retry) {
    Send(retry);
    nowMs_ += timeoutMs_;
    RecordNoReply(&ledger_);
  }
  void Wait(long long ms) { nowMs_ += ms; }
  const LetterLedger& Ledger() const { return ledger_; }

 private:
  void Send(bool retry) {
    char letter = LetterFor(ledger_, retry, nowMs_);
    RecordSent(&ledger_, letter, nowMs_, timeoutMs_, retry && letter == ledger_.letter);
    ++nowMs_;
  }

  LetterLedger ledger_;
  long long nowMs_;
  long long timeoutMs_;
};

}  // namespace

TEST(PackedLedger, KeepsTheLedgersAFleetRestsWithOffTheHeap) {
  struct Case {
    const char* what;
    std::function<void(Lane*)> play;
  };
  const Case cases[] = {
      {"nothing sent yet", [](Lane*) {}},
      {"one exchange answered", [](Lane* lane) { lane->Answered(2); }},
      {"one answered late in its wait", [](Lane* lane) { lane->Answered(3999); }},
      {"two exchanges answered", [](Lane* lane) {
         lane->Answered(1);
         lane->Answered(150);
       }},
      {"two answered a minute apart", [](Lane* lane) {
         lane->Answered(40);
         lane->Wait(60000);
         lane->Answered(40);
       }},
      {"one letter owed after a timeout", [](Lane* lane) { lane->TimedOut(false); }},
      {"a retry pending after two timeouts", [](Lane* lane) {
         lane->TimedOut(false);
         lane->TimedOut(true);
       }},
      {"one answered and the next one owed", [](Lane* lane) {
         lane->Answered(3);
         lane->TimedOut(false);
       }},
      {"two owed, as a silent device's two frames leave it", [](Lane* lane) {
         lane->TimedOut(false);
         lane->TimedOut(false);
       }},
      {"a timeout, then its retry answered", [](Lane* lane) {
         lane->TimedOut(false);
         lane->Answered(5);
       }},
  };
  // The caller's clock: a virtual one, a host up for hours, one near the
  // ledger's rebase (its times since the base at their longest), and one up
  // for a year (rebased, its base far from 0).
  const long long clocks[] = {1, 20903336, (1LL << 30) - 70000, 400LL * 24 * 3600 * 1000};
  const long long timeouts[] = {250, 4000, 60000};
  for (const Case& c : cases) {
    for (long long clock : clocks) {
      for (long long timeout : timeouts) {
        SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(clock) + " ms, timeout " +
                     std::to_string(timeout) + " ms");
        Lane lane(clock, timeout);
        c.play(&lane);
        EXPECT_EQ(ExpectRoundTrip(lane.Ledger()), 0u);
      }
    }
  }
}

TEST(PackedLedger, KeepsItsLedgerThroughMovesAndRepacks) {
  LetterLedger small;  // held inline
  small.anySent = true;
  small.owed[0] = 1;
  small.quarantineEnds[0] = 8001;
  LetterLedger large;  // on the heap
  for (int i = 0; i < kLetterCount; ++i) large.answerHashes[i] = 0xa5a5a5a5u + i;

  std::vector<PackedLedger> lanes;
  for (int i = 0; i < 100; ++i) {  // grows, moving what it holds each time
    lanes.emplace_back();
    lanes.back().Pack(i % 2 ? large : small);
  }
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE("lane " + std::to_string(i));
    LetterLedger back;
    lanes[i].Unpack(&back);
    ExpectSame(i % 2 ? large : small, back);
    EXPECT_EQ(lanes[i].HeapBytes() == 0, i % 2 == 0);
  }

  PackedLedger taken(std::move(lanes[1]));  // a heap block changes hands
  lanes[0] = std::move(taken);              // over an inline one
  lanes[3] = std::move(lanes[0]);           // over a heap block, freeing it
  LetterLedger back;
  lanes[3].Unpack(&back);
  ExpectSame(large, back);
  for (PackedLedger* emptied : {&lanes[0], &lanes[1], &taken}) {
    emptied->Unpack(&back);
    ExpectSame(LetterLedger(), back);
    EXPECT_EQ(emptied->HeapBytes(), 0u);
  }

  lanes[3].Pack(small);  // repacked smaller: inline, the block freed
  EXPECT_EQ(lanes[3].HeapBytes(), 0u);
  lanes[3].Unpack(&back);
  ExpectSame(small, back);
  lanes[3].Clear();
  lanes[3].Unpack(&back);
  ExpectSame(LetterLedger(), back);
}

namespace {

using Bytes = std::vector<unsigned char>;

// Takes `bytes` (a block of their own, so that a read past them is caught
// under asan) into a ledger that held something; true when taken.
bool Takes(const Bytes& bytes) {
  LetterLedger held;
  held.owed[3] = 1;
  PackedLedger packed;
  packed.Pack(held);
  bool taken = packed.FromBytes(bytes.data(), bytes.size());
  if (!taken) {
    LetterLedger back;
    packed.Unpack(&back);
    EXPECT_EQ(back.owed[3], 0) << "a refusal holds nothing";
  }
  return taken;
}

}  // namespace

TEST(PackedLedger, TakesFromBytesOnlyWhatPackMakes) {
  // The flags byte: 0x01 letter, 0x02 any sent, 0x20 base, 0x80 answered; an
  // entry's byte: the letter's index, 0x20 owed, 0x40 quarantine, 0x80 answer.
  struct Case {
    const char* what;
    Bytes bytes;
    bool taken;
  } cases[] = {
      {"nothing: a fresh ledger", {}, true},
      {"any sent", {0x02}, true},
      {"letter d owed once", {0x02, 0x23, 0x01}, true},
      {"letter d quarantined until 8000", {0x02, 0x43, 0x80, 0x7d}, true},
      {"the letter z and a base of -1", {0x21, 'z', 0x01}, true},
      {"a fresh ledger spelt out", {0x00}, false},
      {"the letter a spelt out", {0x01, 'a'}, false},
      {"a base of 0 spelt out", {0x20, 0x00}, false},
      {"answered as the answers say, spelt out", {0x80, 0, 0, 0, 0}, false},
      {"cut before the letter", {0x01}, false},
      {"cut before the base", {0x20}, false},
      {"cut inside the base", {0x20, 0x80}, false},
      {"cut inside answered", {0x80, 1, 2, 3}, false},
      {"cut before an owed count", {0x02, 0x23}, false},
      {"cut inside an answer's hash", {0x02, 0x80, 0x00, 1, 2}, false},
      {"a base in two bytes where one does",  {0x20, 0x82, 0x00}, false},
      {"a base of eleven bytes",
       {0x20, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, false},
      {"a base past 64 bits",
       {0x20, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}, false},
      {"a quarantine past 32 bits", {0x02, 0x40, 0x80, 0x80, 0x80, 0x80, 0x10}, false},
      {"a letter that is none (index 26)", {0x02, 0x3a, 0x01}, false},
      {"a letter that is none (index 31)", {0x02, 0x3f, 0x01}, false},
      {"a letter holding nothing", {0x02, 0x05}, false},
      {"a letter owed 0 times", {0x02, 0x25, 0x00}, false},
      {"letters out of order", {0x02, 0x25, 0x01, 0x23, 0x01}, false},
      {"a letter twice", {0x02, 0x23, 0x01, 0x23, 0x01}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Takes(c.bytes), c.taken);
  }
  Bytes tooLong(PackedLedger::kMostBytes + 1, 0x02);
  EXPECT_FALSE(Takes(tooLong)) << "longer than any ledger packs";
}

TEST(PackedLedger, TakesRandomBytesOnlyAsTheirOwnPackedForm) {
  std::mt19937 random(20270102);  // the same bytes at every run
  int taken = 0;
  for (int round = 0; round < 100000; ++round) {
    Bytes bytes(random() % 48);
    for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(random());
    // Most lengths of a valid start: a flags byte without copies or base, then entries.
    if (round % 2 == 0 && !bytes.empty()) bytes[0] &= 0x1f;
    PackedLedger packed;
    if (!packed.FromBytes(bytes.data(), bytes.size())) continue;
    ++taken;
    ASSERT_EQ(Bytes(packed.Bytes(), packed.Bytes() + packed.Size()), bytes) << "round " << round;
  }
  EXPECT_GT(taken, 0) << "some random bytes are a packed ledger";
}
