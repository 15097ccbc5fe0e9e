#include "packed_ledger.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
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

}  // namespace

TEST(PackedLedger, GivesBackTheVerySameLedgerInFewBytes) {
  struct Case {
    const char* what;
    std::function<void(LetterLedger*)> fill;
    std::size_t mostBytes;  // on the heap, packed
  };
  const Case cases[] = {
      {"a fresh ledger takes nothing", [](LetterLedger*) {}, 0},
      {"one frame sent and answered, as in a fleet",
       [](LetterLedger* l) {
         l->letter = 'b';
         l->anySent = true;
         l->answered = 1u << 1;
         l->answeredAt[1] = 120;
         l->answerHashes[1] = 0xdeadbeef;
         l->baseMs = 123456789;
       },
       64},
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
       80},
      {"the copy window measured",
       [](LetterLedger* l) {
         l->copyWindowMs = 250;
         l->lastCopyMs = 99;
         l->copyAgeMostMs = 17;
         l->copiesMeasured = 8;
         l->copyWindowWide = true;
       },
       64},
      {"every letter holding something",
       [](LetterLedger* l) {
         for (int i = 0; i < 26; ++i) {
           l->owed[i] = static_cast<std::uint8_t>(i + 1);
           l->quarantineEnds[i] = 1000 * i;
           l->answeredAt[i] = -i;
           l->answerHashes[i] = 0x01010101u * static_cast<unsigned>(i);
         }
       },
       sizeof(LetterLedger) + 16},  // a full ledger's bytes and a few
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LetterLedger ledger;
    c.fill(&ledger);
    PackedLedger packed;
    packed.Pack(ledger);
    EXPECT_LE(packed.HeapBytes(), c.mostBytes);
    LetterLedger back;
    back.letter = 'q';  // whatever it held is replaced
    back.owed[3] = 9;
    packed.Unpack(&back);
    ExpectSame(ledger, back);
  }
}
