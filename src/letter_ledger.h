// The sequence-letter rules for one device: which letter the next frame
// takes, which letters are still owed a reply, and whether a reply that
// carries another letter is a late answer to an earlier command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "frame_protocol.h"

/// Letter state of one device. Starts at "a" with nothing owed.
struct LetterLedger {
  /// Letter of the frame in flight; between exchanges, of the last frame
  /// sent until it is answered, then of the next. LetterFor decides what
  /// the next frame takes.
  char letter = 'a';
  bool awaiting = false;        ///< a frame under `letter` is out and not yet judged
  bool retryPending = false;    ///< the last frame under `letter` got no reply
  std::size_t retryLength = 0;  ///< length of that frame's command
  char retryCommand[kMaxCommandLength + 1] = {};
  std::uint16_t framesSent[26] = {};   ///< per letter, every try since it last began a new command
  std::uint16_t repliesSeen[26] = {};  ///< per letter, replies that carried it since then
};

/// The letter a frame carrying `command` takes: the same letter again only
/// for a retry of the command that got no reply, otherwise the letter after
/// a frame that got none, otherwise the current letter.
char LetterFor(const LetterLedger& ledger, std::string_view command);

/// Records that the frame for `command` under `letter` (from LetterFor) went
/// out: a first try begins the letter afresh, a retry of the frame still
/// awaited or of one that got no reply adds one more reply owed under it.
void RecordSent(LetterLedger* ledger, char letter, std::string_view command);

/// Records that the frame in flight got no reply: it timed out, or its wait was given up.
void RecordNoReply(LetterLedger* ledger);

/// Records that the frame in flight was answered: the letter advances.
void RecordAnswered(LetterLedger* ledger);

/// Counts a reply from the device that carries `letter` (any byte).
void CountReply(LetterLedger* ledger, unsigned char letter);

/// True when `letter` is "a" to "z" and fewer replies than frames under it have come.
bool IsOwed(const LetterLedger& ledger, unsigned char letter);

/// True when a reply carrying `letter` is a late answer to an earlier command
/// while the frame under `awaited` waits: another letter that is still owed.
bool IsLateReply(const LetterLedger& ledger, char awaited, unsigned char letter);
