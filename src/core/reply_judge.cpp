#include "reply_judge.h"

#include <cstdio>
#include <cstring>

#include "link_text.h"
#include "terminal_text.h"
#include "udp_channel.h"

namespace {

void Show(ShownReply* shown, std::string_view text) {
  std::size_t length = CharactersLength(text, kShownReplyLength);
  shown->text.assign(text.data(), length);
  shown->cut = length < text.size();
}

ReplyTexts& TextsOf(ReplyWait* wait) {
  if (!wait->texts) wait->texts.reset(new ReplyTexts());
  return *wait->texts;
}

int& DroppedOf(ReplyWait* wait, DropKind kind) { return wait->dropped[static_cast<int>(kind)]; }

void Tally(ReplyWait* wait, DropKind kind, std::string_view text) {
  int& dropped = DroppedOf(wait, kind);
  if (dropped == 0) Show(&TextsOf(wait).first[static_cast<int>(kind)], text);
  ++dropped;
}

void CountFromDevice(LetterLedger* ledger, std::string_view text, int size, long long nowMs) {
  if (size > 0) CountReply(ledger, text, nowMs);
}

// The kind the held reply is dropped as, when the awaited one comes.
DropKind HeldKind(const ReplyWait& wait) {
  return wait.heldCopyAgeMs >= 0 ? DropKind::kDuplicate : DropKind::kOtherLetter;
}

// Holds the reply: it answers if the awaited one never comes.
Arrival Hold(ReplyWait* wait, std::string_view text, long long copyAgeMs, bool underAnswer) {
  wait->holding = true;
  Show(&TextsOf(wait).held, text);
  wait->heldCopyAgeMs = copyAgeMs;
  wait->heldUnderAnswer = underAnswer;
  wait->heldLetter = static_cast<char>(ReplyLetter(text));
  wait->heldAfter = DroppedOf(wait, HeldKind(*wait));
  return Arrival::kHeld;
}

// What snprintf put into a line: it tells the length it would have
// written, which may be more than the line holds.
std::size_t Written(int length) {
  if (length <= 0) return 0;
  return static_cast<std::size_t>(length) < kNoticeSize ? static_cast<std::size_t>(length)
                                                        : kNoticeSize - 1;
}

// Appends `bytes` to the line at `*length`, as far as they fit.
void Append(NoticeLine& line, std::size_t* length, const char* bytes, std::size_t size) {
  std::size_t room = kNoticeSize - 1 - *length;
  if (size > room) size = room;
  std::memcpy(line + *length, bytes, size);
  *length += size;
  line[*length] = '\0';
}

}  // namespace

void BeginReplyWait(ReplyWait* wait, char awaited) {
  EndReplyWait(wait, false);
  wait->awaited = awaited;
}

Arrival JudgeArrival(LetterLedger* ledger, ReplyWait* wait, bool fromDevice, std::string_view text,
                     int size, long long nowMs) {
  if (!fromDevice) return Arrival::kStranger;
  if (size <= 0) return Arrival::kEmpty;
  // Judged before this reply is counted: it may be the one still owed.
  unsigned char letter = ReplyLetter(text);
  LetterStanding standing = StandingOf(*ledger, letter, nowMs);
  bool owed = standing == LetterStanding::kOwed;
  long long copyAgeMs = CopyAgeMs(*ledger, text, nowMs);
  CountFromDevice(ledger, text, size, nowMs);
  if (letter == static_cast<unsigned char>(wait->awaited)) {
    // The reply held under a letter that had answered came ahead of the
    // answer: a copy, of that answer (its delay measured) or of one given
    // before that letter was used again. The path copies.
    if (wait->holding && wait->heldUnderAnswer) LearnCopy(ledger, wait->heldCopyAgeMs, nowMs);
    return Arrival::kAnswer;
  }
  if (owed) {
    Tally(wait, DropKind::kLate, text);
    return Arrival::kLate;
  }
  bool copy = copyAgeMs >= 0;
  if (copy && CopiesSeen(*ledger, nowMs)) {
    LearnCopy(ledger, copyAgeMs, nowMs);
    Tally(wait, DropKind::kDuplicate, text);
    return Arrival::kDuplicate;
  }
  // An unsolicited message, a device that ignores letters, or a copy on a
  // path not yet known to copy: it answers only if the awaited letter never comes.
  if (!wait->holding) return Hold(wait, text, copyAgeMs, standing == LetterStanding::kAnswered);
  if (copy && wait->heldCopyAgeMs >= 0 && static_cast<unsigned char>(wait->heldLetter) == letter) {
    // Two copies of one answer: the path copies, and the one held is a copy too.
    LearnCopy(ledger, copyAgeMs, nowMs);
    EndReplyWait(wait, false);
  }
  DropKind kind = copy ? DropKind::kDuplicate : DropKind::kOtherLetter;
  Tally(wait, kind, text);
  return copy ? Arrival::kDuplicate : Arrival::kOtherLetter;
}

Arrival JudgeQueued(LetterLedger* ledger, ReplyWait* wait, std::string_view text, int size,
                    long long nowMs) {
  long long copyAgeMs = size > 0 ? CopyAgeMs(*ledger, text, nowMs) : -1;
  CountFromDevice(ledger, text, size, nowMs);
  // A byte copy of an answer, while nothing was awaited that it could
  // answer, shows that the path copies; it is told of as stale, as it was queued.
  if (copyAgeMs >= 0) LearnCopy(ledger, copyAgeMs, nowMs);
  Tally(wait, DropKind::kStale, text);
  return Arrival::kStale;
}

bool EndReplyWait(ReplyWait* wait, bool heldAnswers) {
  if (!wait->holding) return false;
  wait->holding = false;
  if (heldAnswers) return true;
  // The held reply is the first of its line unless others were dropped before it.
  DropKind kind = HeldKind(*wait);
  int& dropped = DroppedOf(wait, kind);
  ReplyTexts& texts = TextsOf(wait);
  if (dropped == 0 || wait->heldAfter == 0) texts.first[static_cast<int>(kind)] = texts.held;
  ++dropped;
  return true;
}

std::size_t TakeDropNotice(ReplyWait* wait, DropKind kind, NoticeLine& line) {
  int& dropped = DroppedOf(wait, kind);
  line[0] = '\0';
  if (dropped == 0) return 0;
  static constexpr const char* kOne[] = {link_text::kStaleOne, link_text::kLateOne,
                                         link_text::kDuplicateOne, link_text::kOtherLetterOne};
  static constexpr const char* kMany[] = {link_text::kStaleMany, link_text::kLateMany,
                                          link_text::kDuplicateMany, link_text::kOtherLetterMany};
  int index = static_cast<int>(kind);
  int length = dropped == 1 ? std::snprintf(line, kNoticeSize, "%s", kOne[index])
                            : std::snprintf(line, kNoticeSize, kMany[index], dropped);
  std::size_t used = Written(length);
  const ShownReply& first = TextsOf(wait).first[index];
  Append(line, &used, "\"", 1);
  Append(line, &used, first.text.data(), first.text.size());
  Append(line, &used, first.cut ? "\"..." : "\"", first.cut ? 4 : 1);
  dropped = 0;
  return used;
}

void TallyStranger(StrangerTally* tally, std::uint32_t address, unsigned port) {
  if (tally->count++ > 0) return;
  tally->firstAddress = address;
  tally->firstPort = port;
}

std::size_t TakeStrangerNotice(StrangerTally* tally, NoticeLine& line) {
  line[0] = '\0';
  if (tally->count == 0) return 0;
  UDPAddressBuffer text;
  UDPAddressText(tally->firstAddress, text);
  int length = tally->count == 1
                   ? std::snprintf(line, kNoticeSize, link_text::kStranger, text, tally->firstPort)
                   : std::snprintf(line, kNoticeSize, link_text::kStrangerMany,
                                   static_cast<unsigned long long>(tally->count), text,
                                   tally->firstPort);
  tally->count = 0;
  return Written(length);
}
