// The sequence-letter rules for one device: which letter the next frame
// takes, which letters are still owed a reply, and which were answered.
// A letter is owed from each frame sent under it until a reply under it
// has come, or until its quarantine has passed since that frame; a letter
// still owed is never given to another command, so that a late reply can
// never pass for a newer command's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "frame_protocol.h"

/// How long after its wait a frame's letter stays owed at the least, in
/// milliseconds: a reply later than that may be taken for another's.
constexpr long long kLateMarginMs = 4000;

/// How long a frame sent with a reply timeout of `timeoutMs` keeps its
/// letter owed: the longer of 4000 ms and the timeout, and kLateMarginMs
/// more, so that a reply that straddles the timeout is still known as late.
long long QuarantineMs(long long timeoutMs);

/// Letter state of one device. Starts at "a" with nothing owed.
struct LetterLedger {
  /// Letter of the last frame sent; "a" before the first.
  char letter = 'a';
  bool anySent = false;         ///< a frame has gone out
  bool retryPending = false;    ///< the last frame under `letter` got no reply
  bool awaiting = false;        ///< a frame under `letter` is out and not yet judged
  /// That frame's command: a short one is kept in the string itself, which
  /// a fleet's ledger per device keeps small.
  std::string retryCommand;
  /// Per letter: until when its last frame is quarantined, in ms after
  /// `baseMs` on the caller's clock; 0 when none is. Kept in 32 bits, for
  /// a fleet holds a ledger per device.
  std::int32_t quarantineEnds[26] = {};
  long long baseMs = 0;
  std::uint32_t answered = 0;  ///< bit per letter: a reply under it came since its last frame
};

/// Where a letter stands at `nowMs`.
enum class LetterStanding {
  kFree,      ///< no frame under it within its quarantine, or not a letter at all
  kOwed,      ///< a frame under it is within its quarantine and no reply under it came
  kAnswered,  ///< a frame under it is within its quarantine and a reply under it came
};

/// Where `letter` (any byte) stands at `nowMs`.
LetterStanding StandingOf(const LetterLedger& ledger, unsigned char letter, long long nowMs);

/// True when `letter` is "a" to "z" and still owed a reply at `nowMs`.
bool IsOwed(const LetterLedger& ledger, unsigned char letter, long long nowMs);

/// The letter a frame carrying `command` takes at `nowMs`: the same letter
/// again for a retry of the command whose frame got no reply (it is owed
/// to that same command), else the next letter after the last frame's that
/// is not owed. 0 when all 26 are owed.
char LetterFor(const LetterLedger& ledger, std::string_view command, long long nowMs);

/// The letter a frame of a new exchange takes at `nowMs`, even one that
/// repeats the last command: the next letter after the last frame's that is
/// not owed (for a series of exchanges, whose late replies must answer no
/// later one). 0 when all 26 are owed.
char NewLetter(const LetterLedger& ledger, long long nowMs);

/// When the first owed letter comes free (its quarantine ends), for a
/// frame that found none: 0 when none is owed at `nowMs`.
long long FirstFreeAtMs(const LetterLedger& ledger, long long nowMs);

/// Records that the frame for `command` under `letter` (from LetterFor or
/// a retry) went out at `nowMs` with a reply timeout of `timeoutMs`: the
/// letter is owed until its quarantine ends or a reply under it comes.
void RecordSent(LetterLedger* ledger, char letter, std::string_view command, long long nowMs,
                long long timeoutMs);

/// Records that the frame in flight got no reply: it timed out, or its wait was given up.
void RecordNoReply(LetterLedger* ledger);

/// Records that the exchange in flight ended with an answer.
void RecordAnswered(LetterLedger* ledger);

/// Counts a reply from the device that carries `letter` (any byte): a
/// letter owed at `nowMs` is then answered.
void CountReply(LetterLedger* ledger, unsigned char letter, long long nowMs);
