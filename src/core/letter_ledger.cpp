#include "letter_ledger.h"

#include <cstring>

namespace {

bool IsLetter(unsigned char letter) { return letter >= 'a' && letter <= 'z'; }

std::uint32_t Bit(unsigned char letter) { return std::uint32_t{1} << (letter - 'a'); }

// When `letter`'s quarantine ends on the caller's clock, 0 when it has none.
long long QuarantineEndMs(const LetterLedger& ledger, unsigned char letter) {
  std::int32_t ends = ledger.quarantineEnds[letter - 'a'];
  return ends == 0 ? 0 : ledger.baseMs + ends;
}

// Moves the base to just before `nowMs`, so that quarantines from now on
// fit in 32 bits; those already over are forgotten.
void Rebase(LetterLedger* ledger, long long nowMs) {
  long long base = nowMs - 1;
  for (unsigned char letter = 'a'; letter <= 'z'; ++letter) {
    long long ends = QuarantineEndMs(*ledger, letter);
    ledger->quarantineEnds[letter - 'a'] = ends <= base ? 0 : static_cast<std::int32_t>(ends - base);
  }
  ledger->baseMs = base;
}

bool IsRetryOf(const LetterLedger& ledger, std::string_view command) {
  return (ledger.retryPending || ledger.awaiting) &&
         command == ledger.retryCommand;
}

}  // namespace

long long QuarantineMs(long long timeoutMs) {
  constexpr long long kLeast = 4000;
  return (timeoutMs > kLeast ? timeoutMs : kLeast) + kLateMarginMs;
}

LetterStanding StandingOf(const LetterLedger& ledger, unsigned char letter, long long nowMs) {
  if (!IsLetter(letter)) return LetterStanding::kFree;
  long long ends = QuarantineEndMs(ledger, letter);
  if (ends == 0 || nowMs >= ends) return LetterStanding::kFree;
  return (ledger.answered & Bit(letter)) != 0 ? LetterStanding::kAnswered : LetterStanding::kOwed;
}

bool IsOwed(const LetterLedger& ledger, unsigned char letter, long long nowMs) {
  return StandingOf(ledger, letter, nowMs) == LetterStanding::kOwed;
}

char LetterFor(const LetterLedger& ledger, std::string_view command, long long nowMs) {
  if (!ledger.anySent) return ledger.letter;
  if (IsRetryOf(ledger, command)) return ledger.letter;
  return NewLetter(ledger, nowMs);
}

char NewLetter(const LetterLedger& ledger, long long nowMs) {
  if (!ledger.anySent) return ledger.letter;
  char letter = ledger.letter;
  for (int tried = 0; tried < 26; ++tried) {
    letter = NextSequenceLetter(letter);
    if (!IsOwed(ledger, static_cast<unsigned char>(letter), nowMs)) return letter;
  }
  return 0;
}

long long FirstFreeAtMs(const LetterLedger& ledger, long long nowMs) {
  long long first = 0;
  for (unsigned char letter = 'a'; letter <= 'z'; ++letter) {
    if (!IsOwed(ledger, letter, nowMs)) continue;
    long long ends = QuarantineEndMs(ledger, letter);
    if (first == 0 || ends < first) first = ends;
  }
  return first;
}

void RecordSent(LetterLedger* ledger, char letter, std::string_view command, long long nowMs,
                long long timeoutMs) {
  unsigned char index = static_cast<unsigned char>(letter);
  if (!IsLetter(index)) return;
  // A frame resent under an answered letter owes nothing new: the answer came.
  bool resent = IsRetryOf(*ledger, command) && letter == ledger->letter;
  if (!resent) ledger->answered &= ~Bit(index);
  // A quarantine ends within an hour and 4 s; the base moves on well
  // before the 24 days that 32 bits of milliseconds hold.
  constexpr long long kRebaseAfterMs = 1LL << 30;
  if (!ledger->anySent || nowMs - ledger->baseMs > kRebaseAfterMs || nowMs <= ledger->baseMs)
    Rebase(ledger, nowMs);
  ledger->quarantineEnds[index - 'a'] =
      static_cast<std::int32_t>(nowMs + QuarantineMs(timeoutMs) - ledger->baseMs);
  ledger->letter = letter;
  ledger->anySent = true;
  ledger->awaiting = true;
  ledger->retryPending = false;
  ledger->retryCommand.assign(command.data(), command.size());
}

void RecordNoReply(LetterLedger* ledger) {
  ledger->awaiting = false;
  ledger->retryPending = true;
}

void RecordAnswered(LetterLedger* ledger) {
  ledger->awaiting = false;
  ledger->retryPending = false;
}

void CountReply(LetterLedger* ledger, unsigned char letter, long long nowMs) {
  if (IsOwed(*ledger, letter, nowMs)) ledger->answered |= Bit(letter);
}
