// What a datagram that arrives while an exchange waits is for it: from a
// stranger, a stale or late reply to an earlier command, a copy of a reply
// that answered already, a reply with another letter held in case the
// awaited one still comes, or the answer; and the one line per kind that
// tells of those dropped, with their text. The console, ombrel-send and
// the exporter all judge every datagram here, by these rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "frame_protocol.h"
#include "letter_ledger.h"

/// The reply timeout when nobody chose another, in milliseconds.
constexpr int kDefaultReplyTimeoutMs = 4000;

/// Room for any datagram whole, plus the NUL that ends its text.
constexpr std::size_t kDatagramBufferSize = kMaxDatagramSize + 1;

/// Takes the next datagram off `channel`'s queue, waiting at most
/// `timeoutMs`, into `buffer` (kDatagramBufferSize bytes) NUL-terminated.
/// Returns its size, or the negative status of the read. Where given,
/// `*arrivedNs` gets its arrival stamp (UDPReadStamped), 0 when it has none.
int TakeDatagram(unsigned channel, char* buffer, int timeoutMs, std::uint32_t* sender,
                 unsigned* port, long long* arrivedNs = nullptr);

/// What an arriving datagram is.
enum class Arrival {
  kStranger,     ///< not from the device: dropped
  kEmpty,        ///< an empty datagram from the device: no reply, the frame's wait ends
  kStale,        ///< queued before the frame went out: dropped
  kLate,         ///< its letter is still owed to an earlier command: dropped
  kDuplicate,    ///< a byte copy of a reply that answered, known as one: dropped
  kHeld,         ///< another letter, not owed: kept, and answers if the awaited one never comes
  kOtherLetter,  ///< another letter while a reply is held already: dropped
  kAnswer,       ///< carries the awaited letter
};

/// The kinds of dropped replies, in the order their lines are printed.
enum class DropKind { kStale, kLate, kDuplicate, kOtherLetter };
constexpr DropKind kDropKinds[] = {DropKind::kStale, DropKind::kLate, DropKind::kDuplicate,
                                   DropKind::kOtherLetter};
constexpr int kDropKindCount = 4;

/// How many characters of a dropped reply's text its line shows.
constexpr std::size_t kShownReplyLength = 60;

/// The start of a reply's text, as a drop line shows it: whole characters.
/// Sized to the text, so that a fleet's many pending lines stay small; a
/// wait that is used again reuses its room.
struct ShownReply {
  std::string text;
  bool cut = false;  ///< the text was longer
};

/// The texts a wait's lines show: the held reply's, and the first dropped
/// of each kind since its line was last taken.
struct ReplyTexts {
  ShownReply held;
  ShownReply first[kDropKindCount];
};

/// One exchange's wait at one device: the letter awaited, the reply held,
/// and the replies dropped that its lines have not told of yet. The texts
/// are made at the first reply held or dropped and kept from then on, so
/// that a fleet's quiet devices carry only the counts.
struct ReplyWait {
  char awaited = 0;
  bool holding = false;
  int heldAfter = 0;  ///< replies of its kind already dropped when it was held
  /// When the held reply is a byte copy of an answer: how long after that
  /// answer it came; -1 when it is none. A copy that the awaited reply
  /// then follows shows that the path copies.
  long long heldCopyAgeMs = -1;
  /// The held reply's letter had answered already: should the awaited
  /// reply come, it was a second reply under that letter, a copy.
  bool heldUnderAnswer = false;
  char heldLetter = 0;
  int dropped[kDropKindCount] = {};
  std::unique_ptr<ReplyTexts> texts;
};

/// Starts the wait for the reply under `awaited`; a reply still held is
/// tallied as dropped, and the tallies not yet told of are kept.
void BeginReplyWait(ReplyWait* wait, char awaited);

/// Judges a datagram that arrived at `nowMs` while `wait` waits:
/// `fromDevice` when it came from the device's address and reply port,
/// `text` its text up to its first NUL, `size` its length. Counts every
/// reply from the device in `ledger` and tallies the ones dropped. The
/// caller keeps a kHeld datagram. A byte copy of an answer is dropped at
/// once on a path known to copy; elsewhere it may be a device that answers
/// under another letter, and is held like any other letter: when the
/// awaited reply then comes, it was a copy, and the path is known to copy;
/// so it is when a second byte copy of the same answer comes, and the one
/// held is then dropped too, as a copy.
Arrival JudgeArrival(LetterLedger* ledger, ReplyWait* wait, bool fromDevice, std::string_view text,
                     int size, long long nowMs);

/// Judges a datagram from the device that came at `nowMs` while no frame
/// of it waited: counted in `ledger` and tallied as stale; when it is a
/// byte copy of an answer, the path is known to copy.
Arrival JudgeQueued(LetterLedger* ledger, ReplyWait* wait, std::string_view text, int size,
                    long long nowMs);

/// Ends the wait: the held reply, if any, is the answer when `heldAnswers`,
/// else it is tallied as dropped, as a copy when it is one. Returns
/// whether a reply was held.
bool EndReplyWait(ReplyWait* wait, bool heldAnswers);

/// Room for one warning line, without its line end.
constexpr std::size_t kNoticeSize = 384;
using NoticeLine = char[kNoticeSize];

/// Writes the line that tells of the replies of `kind` dropped since the
/// last call, their count and the first one's text (raw device bytes), and
/// clears that tally. Returns the line's length, 0 when there is none.
std::size_t TakeDropNotice(ReplyWait* wait, DropKind kind, NoticeLine& line);

/// Datagrams from no device, counted until their line is taken.
struct StrangerTally {
  std::uint64_t count = 0;
  std::uint32_t firstAddress = 0;  ///< network byte order
  unsigned firstPort = 0;
};

/// Counts a datagram from `address`:`port` (network byte order) that is from no device.
void TallyStranger(StrangerTally* tally, std::uint32_t address, unsigned port);

/// Writes the line that tells of the datagrams from strangers counted since
/// the last call, how many and the first one's sender, and clears the
/// tally. Returns the line's length, 0 when there is none.
std::size_t TakeStrangerNotice(StrangerTally* tally, NoticeLine& line);
