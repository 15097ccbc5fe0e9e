// The sequence-letter rules for one device: which letter the next frame
// takes, which letters are still owed a reply, which were answered, and
// whether the path to the device copies replies.
// A letter is owed from each frame sent under it until a reply under it
// has come, or until its quarantine has passed since that frame; a letter
// still owed is never given to another exchange, so that a late reply can
// never pass for a newer exchange's.
// An answer is remembered for a while with a hash of its bytes, so that a
// byte copy of it can be told. On a path that has been seen to copy
// replies, a letter that answered is also kept back from reuse for a copy
// window learned from the copies' delays, so that a delayed copy never
// answers a later exchange under the same letter; on a clean path a letter
// that answered is free again at once, and a fast device keeps its speed.
// The ledger is plain data, so that it can be kept where other processes
// on the host read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "frame_protocol.h"

/// How long after its wait a frame's letter stays owed at the least, in
/// milliseconds: a reply later than that may be taken for another's.
constexpr long long kLateMarginMs = 4000;

/// How long a frame sent with a reply timeout of `timeoutMs` keeps its
/// letter owed: the longer of 4000 ms and the timeout, and kLateMarginMs
/// more, so that a reply that straddles the timeout is still known as late.
long long QuarantineMs(long long timeoutMs);

/// How long an answer is remembered after it came: a reply under its letter
/// within that time is judged against it.
constexpr long long kAnswerMemoryMs = 8000;

/// The copy window of a path seen to copy replies: twice the longest delay
/// measured between an answer and its copy, at least kFirstCopyWindowMs
/// from the first copy seen and kLeastCopyWindowMs later. A copy whose
/// delay could not be measured (a copy of an answer given before its
/// letter was used again) sets it to kAnswerMemoryMs, until
/// kCopiesToMeasure copies have been measured again.
constexpr long long kFirstCopyWindowMs = 1000;
constexpr long long kLeastCopyWindowMs = 250;
constexpr int kCopiesToMeasure = 8;

/// How long a path counts as one that copies after the last copy seen on it.
constexpr long long kCopyMemoryMs = 10 * 60 * 1000;

/// The letter a reply's bytes carry: their first byte, 0 for none.
unsigned char ReplyLetter(std::string_view bytes);

/// The hash of a reply's bytes that tells a byte copy of an answer.
std::uint32_t ReplyHash(std::string_view bytes);

/// Letter state of one device. Starts at "a" with nothing owed. Plain
/// data, all of it in the struct.
struct LetterLedger {
  /// Letter of the last frame sent; "a" before the first.
  char letter = 'a';
  bool anySent = false;       ///< a frame has gone out
  bool retryPending = false;  ///< the last frame under `letter` got no reply
  bool awaiting = false;      ///< a frame under `letter` is out and not yet judged
  std::uint32_t answered = 0;  ///< bit per letter: a reply under it came since its exchange began
  /// Per letter: frames under it not yet answered, each owed a reply until
  /// its quarantine ends (a retry adds one).
  std::uint8_t owed[26] = {};
  /// Per letter, in ms after `baseMs` on the caller's clock: when the
  /// quarantine of its owed frames ends.
  std::int32_t quarantineEnds[26] = {};
  /// Per answered letter, the same way: when its first reply came.
  std::int32_t answeredAt[26] = {};
  /// Per answered letter: ReplyHash of the reply that answered it.
  std::uint32_t answerHashes[26] = {};
  long long baseMs = 0;
  long long copyWindowMs = 0;  ///< 0 until a copy is seen on the path
  long long lastCopyMs = 0;    ///< when the last copy was seen
  std::int32_t copyAgeMostMs = 0;  ///< the longest delay measured since the first copy or the window set wide
  std::int32_t copiesMeasured = 0;  ///< copies measured since then
  bool copyWindowWide = false;      ///< set wide by a copy not measured
};

/// The sequence letters, "a" to "z".
constexpr int kLetterCount = 26;

/// Whether letter `i` of `ledger` holds anything: a frame owed, a
/// quarantine, an answer or its hash.
inline bool HoldsLetter(const LetterLedger& ledger, int i) {
  return ledger.owed[i] != 0 || ledger.quarantineEnds[i] != 0 || ledger.answeredAt[i] != 0 ||
         ledger.answerHashes[i] != 0;
}

/// Where a letter stands at `nowMs`.
enum class LetterStanding {
  kFree,      ///< no frame under it within its quarantine, or not a letter at all
  kOwed,      ///< a frame under it is within its quarantine and is owed a reply
  kAnswered,  ///< none owed, and a reply under it came within kAnswerMemoryMs
};

/// Where `letter` (any byte) stands at `nowMs`.
LetterStanding StandingOf(const LetterLedger& ledger, unsigned char letter, long long nowMs);

/// True when `letter` is "a" to "z" and still owed a reply at `nowMs`.
bool IsOwed(const LetterLedger& ledger, unsigned char letter, long long nowMs);

/// True when copies have been seen on the path within kCopyMemoryMs of `nowMs`.
bool CopiesSeen(const LetterLedger& ledger, long long nowMs);

/// True when `letter` may not go out at `nowMs` in a new exchange: it is
/// owed, or the path copies and it answered within the copy window.
bool KeptBack(const LetterLedger& ledger, unsigned char letter, long long nowMs);

/// The letter a frame of a new exchange takes at `nowMs`: the next letter
/// after the last frame's that is not kept back. 0 when all 26 are.
char NewLetter(const LetterLedger& ledger, long long nowMs);

/// As NewLetter, but `retry` of the last frame that got no reply keeps its
/// letter (it is owed to that same command).
char LetterFor(const LetterLedger& ledger, bool retry, long long nowMs);

/// When the first letter kept back comes free (its quarantine or copy
/// window ends), for a frame that found none: 0 when none is kept back.
long long FirstFreeAtMs(const LetterLedger& ledger, long long nowMs);

/// When the first letter kept back by its copy window alone comes free: 0
/// when none is. A wait for it is a wait for the path's copies, not for a
/// reply, and may be longer than a reply timeout.
long long FirstCopyFreeAtMs(const LetterLedger& ledger, long long nowMs);

/// Records that a frame under `letter` went out at `nowMs` with a reply
/// timeout of `timeoutMs`, the first of its exchange or, when `resend`, a
/// retry: the frame is owed a reply until its quarantine ends or a reply
/// under the letter comes for it; a retry is owed one of its own.
void RecordSent(LetterLedger* ledger, char letter, long long nowMs, long long timeoutMs,
                bool resend);

/// Records that the frame in flight got no reply: it timed out, or its wait was given up.
void RecordNoReply(LetterLedger* ledger);

/// Records that the exchange in flight ended with an answer.
void RecordAnswered(LetterLedger* ledger);

/// Counts a reply from the device, `bytes` its text (its letter first), at
/// `nowMs`: one frame owed under its letter is then answered, and the
/// first such reply is the letter's answer.
void CountReply(LetterLedger* ledger, std::string_view bytes, long long nowMs);

/// How long ago the answer under `bytes`' letter came, when `bytes` are a
/// byte copy of that answer and it is remembered at `nowMs`; else -1.
long long CopyAgeMs(const LetterLedger& ledger, std::string_view bytes, long long nowMs);

/// Records that a copy came `ageMs` after its answer (-1: a copy of an
/// answer no longer remembered), at `nowMs`: the path copies, and its copy
/// window takes in that delay.
void LearnCopy(LetterLedger* ledger, long long ageMs, long long nowMs);
