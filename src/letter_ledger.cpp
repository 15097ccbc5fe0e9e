#include "letter_ledger.h"

#include <cstring>

namespace {

bool IsLetter(unsigned char letter) { return letter >= 'a' && letter <= 'z'; }

bool IsRetryOf(const LetterLedger& ledger, std::string_view command) {
  return (ledger.retryPending || ledger.awaiting) &&
         command == std::string_view(ledger.retryCommand, ledger.retryLength);
}

}  // namespace

char LetterFor(const LetterLedger& ledger, std::string_view command) {
  if (!ledger.retryPending || IsRetryOf(ledger, command)) return ledger.letter;
  // A new command never goes out under the letter of one that is still
  // unanswered: its late reply would pass for the new command's.
  return NextSequenceLetter(ledger.letter);
}

void RecordSent(LetterLedger* ledger, char letter, std::string_view command) {
  unsigned index = static_cast<unsigned char>(letter) - 'a';
  if (index >= 26) return;
  if (!IsRetryOf(*ledger, command) || letter != ledger->letter) {
    ledger->framesSent[index] = 0;
    ledger->repliesSeen[index] = 0;
  }
  if (ledger->framesSent[index] < UINT16_MAX) ++ledger->framesSent[index];
  ledger->letter = letter;
  ledger->awaiting = true;
  ledger->retryPending = false;
  std::size_t length = command.size() < kMaxCommandLength ? command.size() : kMaxCommandLength;
  std::memcpy(ledger->retryCommand, command.data(), length);
  ledger->retryCommand[length] = '\0';
  ledger->retryLength = length;
}

void RecordNoReply(LetterLedger* ledger) {
  ledger->awaiting = false;
  ledger->retryPending = true;
}

void RecordAnswered(LetterLedger* ledger) {
  ledger->awaiting = false;
  ledger->retryPending = false;
  ledger->letter = NextSequenceLetter(ledger->letter);
}

void CountReply(LetterLedger* ledger, unsigned char letter) {
  if (!IsLetter(letter)) return;
  std::uint16_t& seen = ledger->repliesSeen[letter - 'a'];
  if (seen < UINT16_MAX) ++seen;
}

bool IsOwed(const LetterLedger& ledger, unsigned char letter) {
  if (!IsLetter(letter)) return false;
  return ledger.repliesSeen[letter - 'a'] < ledger.framesSent[letter - 'a'];
}

bool IsLateReply(const LetterLedger& ledger, char awaited, unsigned char letter) {
  return letter != static_cast<unsigned char>(awaited) && IsOwed(ledger, letter);
}
