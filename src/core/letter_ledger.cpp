#include "letter_ledger.h"

#include <type_traits>

static_assert(std::is_trivially_copyable<LetterLedger>::value,
              "the ledger is plain data, so that it can be copied into a file");

namespace {

bool IsLetter(unsigned char letter) { return letter >= 'a' && letter <= 'z'; }

std::uint32_t Bit(unsigned char letter) { return std::uint32_t{1} << (letter - 'a'); }

bool Has(std::uint32_t bits, unsigned char letter) { return (bits & Bit(letter)) != 0; }

long long QuarantineEndMs(const LetterLedger& ledger, unsigned char letter) {
  return ledger.baseMs + ledger.quarantineEnds[letter - 'a'];
}

long long AnsweredAtMs(const LetterLedger& ledger, unsigned char letter) {
  return ledger.baseMs + ledger.answeredAt[letter - 'a'];
}

// Whether `letter`'s frames are still owed at `nowMs`, and its answer remembered.
bool OwedAt(const LetterLedger& ledger, unsigned char letter, long long nowMs) {
  return ledger.owed[letter - 'a'] > 0 && nowMs < QuarantineEndMs(ledger, letter);
}
bool RememberedAt(const LetterLedger& ledger, unsigned char letter, long long nowMs) {
  return Has(ledger.answered, letter) && nowMs < AnsweredAtMs(ledger, letter) + kAnswerMemoryMs;
}

// Moves the base to just before `nowMs`, so that the times from now on fit
// in 32 bits; those that matter no longer are forgotten.
void Rebase(LetterLedger* ledger, long long nowMs) {
  long long base = nowMs - 1;
  for (unsigned char letter = 'a'; letter <= 'z'; ++letter) {
    int i = letter - 'a';
    // A quarantine ends at most an hour and some seconds ahead, an answer
    // is remembered at most kAnswerMemoryMs back.
    if (OwedAt(*ledger, letter, nowMs)) {
      ledger->quarantineEnds[i] = static_cast<std::int32_t>(QuarantineEndMs(*ledger, letter) - base);
    } else {
      ledger->owed[i] = 0;
      ledger->quarantineEnds[i] = 0;
    }
    if (RememberedAt(*ledger, letter, nowMs)) {
      ledger->answeredAt[i] = static_cast<std::int32_t>(AnsweredAtMs(*ledger, letter) - base);
    } else {
      ledger->answered &= ~Bit(letter);
      ledger->answeredAt[i] = 0;
    }
  }
  ledger->baseMs = base;
}

// The offset of `atMs` from the base, rebasing first when the base is far
// off; the base moves on well before the 24 days that 32 bits of ms hold.
std::int32_t Offset(LetterLedger* ledger, long long atMs, long long nowMs) {
  constexpr long long kRebaseAfterMs = 1LL << 30;
  if (nowMs - ledger->baseMs > kRebaseAfterMs || nowMs <= ledger->baseMs) Rebase(ledger, nowMs);
  return static_cast<std::int32_t>(atMs - ledger->baseMs);
}

}  // namespace

long long QuarantineMs(long long timeoutMs) {
  constexpr long long kLeast = 4000;
  return (timeoutMs > kLeast ? timeoutMs : kLeast) + kLateMarginMs;
}

unsigned char ReplyLetter(std::string_view bytes) {
  return static_cast<unsigned char>(bytes.empty() ? '\0' : bytes[0]);
}

std::uint32_t ReplyHash(std::string_view bytes) {
  // FNV-1a: the bytes of a copy are the bytes of its answer.
  std::uint32_t hash = 2166136261u;
  for (char byte : bytes) {
    hash ^= static_cast<unsigned char>(byte);
    hash *= 16777619u;
  }
  return hash;
}

LetterStanding StandingOf(const LetterLedger& ledger, unsigned char letter, long long nowMs) {
  if (!IsLetter(letter)) return LetterStanding::kFree;
  if (OwedAt(ledger, letter, nowMs)) return LetterStanding::kOwed;
  if (RememberedAt(ledger, letter, nowMs)) return LetterStanding::kAnswered;
  return LetterStanding::kFree;
}

bool IsOwed(const LetterLedger& ledger, unsigned char letter, long long nowMs) {
  return StandingOf(ledger, letter, nowMs) == LetterStanding::kOwed;
}

bool CopiesSeen(const LetterLedger& ledger, long long nowMs) {
  return ledger.copyWindowMs > 0 && nowMs - ledger.lastCopyMs < kCopyMemoryMs;
}

// When `letter` comes free for a new exchange; 0 when it is not kept back at `nowMs`.
static long long KeptBackUntilMs(const LetterLedger& ledger, unsigned char letter,
                                 long long nowMs) {
  LetterStanding standing = StandingOf(ledger, letter, nowMs);
  if (standing == LetterStanding::kOwed) return QuarantineEndMs(ledger, letter);
  if (standing == LetterStanding::kAnswered && CopiesSeen(ledger, nowMs)) {
    long long until = AnsweredAtMs(ledger, letter) + ledger.copyWindowMs;
    if (nowMs < until) return until;
  }
  return 0;
}

bool KeptBack(const LetterLedger& ledger, unsigned char letter, long long nowMs) {
  return KeptBackUntilMs(ledger, letter, nowMs) != 0;
}

char NewLetter(const LetterLedger& ledger, long long nowMs) {
  if (!ledger.anySent) return ledger.letter;
  char letter = ledger.letter;
  for (int tried = 0; tried < 26; ++tried) {
    letter = NextSequenceLetter(letter);
    if (!KeptBack(ledger, static_cast<unsigned char>(letter), nowMs)) return letter;
  }
  return 0;
}

char LetterFor(const LetterLedger& ledger, bool retry, long long nowMs) {
  if (!ledger.anySent) return ledger.letter;
  if (retry && (ledger.retryPending || ledger.awaiting)) return ledger.letter;
  return NewLetter(ledger, nowMs);
}

// When the first letter kept back comes free, of the answered ones alone
// when `answeredOnly`; 0 when none is kept back.
static long long FirstComesFreeMs(const LetterLedger& ledger, long long nowMs, bool answeredOnly) {
  long long first = 0;
  for (unsigned char letter = 'a'; letter <= 'z'; ++letter) {
    if (answeredOnly && StandingOf(ledger, letter, nowMs) != LetterStanding::kAnswered) continue;
    long long until = KeptBackUntilMs(ledger, letter, nowMs);
    if (until != 0 && (first == 0 || until < first)) first = until;
  }
  return first;
}

long long FirstCopyFreeAtMs(const LetterLedger& ledger, long long nowMs) {
  return FirstComesFreeMs(ledger, nowMs, true);
}

long long FirstFreeAtMs(const LetterLedger& ledger, long long nowMs) {
  return FirstComesFreeMs(ledger, nowMs, false);
}

void RecordSent(LetterLedger* ledger, char letter, long long nowMs, long long timeoutMs,
                bool resend) {
  unsigned char index = static_cast<unsigned char>(letter);
  if (!IsLetter(index)) return;
  int i = index - 'a';
  bool owedStill = OwedAt(*ledger, index, nowMs);
  // A retry of a frame still owed keeps its answer; any other frame begins afresh.
  if (!resend || !owedStill) ledger->answered &= ~Bit(index);
  std::uint8_t owed = resend && owedStill ? ledger->owed[i] : 0;
  // The offset first: a rebase forgets what is not owed yet.
  ledger->quarantineEnds[i] = Offset(ledger, nowMs + QuarantineMs(timeoutMs), nowMs);
  ledger->owed[i] = owed < 255 ? static_cast<std::uint8_t>(owed + 1) : owed;
  ledger->letter = letter;
  ledger->anySent = true;
  ledger->awaiting = true;
  ledger->retryPending = false;
}

void RecordNoReply(LetterLedger* ledger) {
  ledger->awaiting = false;
  ledger->retryPending = true;
}

void RecordAnswered(LetterLedger* ledger) {
  ledger->awaiting = false;
  ledger->retryPending = false;
}

void CountReply(LetterLedger* ledger, std::string_view bytes, long long nowMs) {
  unsigned char letter = ReplyLetter(bytes);
  if (!IsOwed(*ledger, letter, nowMs)) return;
  int i = letter - 'a';
  --ledger->owed[i];
  if (Has(ledger->answered, letter)) return;  // a retry's reply: the first one answered
  ledger->answered |= Bit(letter);
  ledger->answerHashes[i] = ReplyHash(bytes);
  ledger->answeredAt[i] = Offset(ledger, nowMs, nowMs);
}

long long CopyAgeMs(const LetterLedger& ledger, std::string_view bytes, long long nowMs) {
  unsigned char letter = ReplyLetter(bytes);
  if (StandingOf(ledger, letter, nowMs) != LetterStanding::kAnswered) return -1;
  if (ledger.answerHashes[letter - 'a'] != ReplyHash(bytes)) return -1;
  return nowMs - AnsweredAtMs(ledger, letter);
}

void LearnCopy(LetterLedger* ledger, long long ageMs, long long nowMs) {
  bool fresh = !CopiesSeen(*ledger, nowMs);
  ledger->lastCopyMs = nowMs;
  if (ageMs < 0) {
    // Wide, until enough copies have been measured to tell how late they come.
    ledger->copyWindowMs = kAnswerMemoryMs;
    ledger->copyWindowWide = true;
    ledger->copyAgeMostMs = ledger->copiesMeasured = 0;
    return;
  }
  if (fresh) {
    ledger->copyWindowWide = false;
    ledger->copyAgeMostMs = ledger->copiesMeasured = 0;
  }
  if (ageMs > ledger->copyAgeMostMs)
    ledger->copyAgeMostMs =
        static_cast<std::int32_t>(ageMs < kAnswerMemoryMs ? ageMs : kAnswerMemoryMs);
  if (ledger->copiesMeasured < kCopiesToMeasure) ++ledger->copiesMeasured;
  long long window = 2LL * ledger->copyAgeMostMs;
  if (window < kLeastCopyWindowMs) window = kLeastCopyWindowMs;
  if (window > kAnswerMemoryMs) window = kAnswerMemoryMs;
  if (fresh) {
    ledger->copyWindowMs = window > kFirstCopyWindowMs ? window : kFirstCopyWindowMs;
  } else if (ledger->copyWindowWide) {
    if (ledger->copiesMeasured < kCopiesToMeasure) return;
    ledger->copyWindowMs = window;
    ledger->copyWindowWide = false;
  } else if (window > ledger->copyWindowMs) {
    ledger->copyWindowMs = window;
  }
}
