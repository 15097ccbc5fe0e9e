// What each datagram that arrives during a wait is, arrival by arrival,
// and the lines that tell of those dropped.
#include "reply_judge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "udp_channel.h"

namespace {

using namespace std::string_literals;

// A frame that went out before the one awaited, and how it ended.
struct Sent {
  char letter;
  const char* command;
  enum Ending { kAnswered, kTimedOut, kResent } ending;  // kResent: sent again while awaited
};

// One datagram: from the device during the wait, queued before the frame
// went out, or from another address; and what it must be judged.
struct Arriving {
  enum From { kDevice, kQueued, kStranger } from;
  std::string bytes;
  Arrival expected;
};

Arriving Device(std::string bytes, Arrival expected) {
  return {Arriving::kDevice, std::move(bytes), expected};
}
Arriving Queued(std::string bytes) {
  return {Arriving::kQueued, std::move(bytes), Arrival::kStale};
}
Arriving Stranger(std::string bytes) {
  return {Arriving::kStranger, std::move(bytes), Arrival::kStranger};
}

// The history is played at this time; the wait comes at the case's own.
constexpr long long kHistoryMs = 1000;
constexpr long long kTimeoutMs = 300;

// The reply that answered a frame of the history.
std::string AnswerTo(const Sent& sent) { return sent.letter + std::string(sent.command) + "#BC\r"; }

void PlayHistory(LetterLedger* ledger, const std::vector<Sent>& history) {
  char last = 0;
  for (const Sent& sent : history) {
    RecordSent(ledger, sent.letter, kHistoryMs, kTimeoutMs, sent.letter == last);
    last = sent.letter;
    if (sent.ending == Sent::kAnswered) {
      CountReply(ledger, AnswerTo(sent), kHistoryMs);
      RecordAnswered(ledger);
    } else if (sent.ending == Sent::kTimedOut) {
      RecordNoReply(ledger);
    }
  }
}

// The letters "a" to "z" still owed a reply at `nowMs`.
std::string OwedLetters(const LetterLedger& ledger, long long nowMs) {
  std::string owed;
  for (char letter = 'a'; letter <= 'z'; ++letter)
    if (IsOwed(ledger, static_cast<unsigned char>(letter), nowMs)) owed += letter;
  return owed;
}

std::vector<std::string> TakeLines(ReplyWait* wait) {
  std::vector<std::string> lines;
  for (DropKind kind : kDropKinds) {
    NoticeLine line;
    std::size_t length = TakeDropNotice(wait, kind, line);
    if (length > 0) lines.emplace_back(line, length);
  }
  return lines;
}

// The text a reply is judged by: up to its first NUL, as the callers give it.
std::string_view TextOf(const std::string& bytes) {
  return std::string_view(bytes.data(),
                          bytes.find('\0') == std::string::npos ? bytes.size() : bytes.find('\0'));
}

TEST(ReplyJudgeTest, EachArrivalIsJudgedAndEachKindDroppedIsToldOnce) {
  const std::string longText = "z" + std::string(70, 'L') + "#00";
  const std::string sixty = "z" + std::string(59, 'S');
  const std::string degrees = "z" + std::string(58, 'U') +
                              "\xc2\xb0"
                              "C and more";
  struct Case {
    const char* what;
    std::vector<Sent> history;
    char awaited;  // the frame sent last, with command "NOW"
    std::vector<Arriving> arrivals;
    bool deadlinePassed;  // the wait ends without the awaited letter
    bool held;            // EndReplyWait says a reply was held
    std::vector<std::string> lines;
    std::string owedAfter;
    long long waitAtMs = kHistoryMs;  // when the awaited frame goes out and its replies come
    bool copying = false;             // the path was seen to copy, 10 ms after an answer
    long long copyWindowMs = 0;       // the copy window after the wait; 0: the path is clean
  } cases[] = {
      {"the awaited letter answers",
       {},
       'a',
       {Device("aOK#04\r", Arrival::kAnswer)},
       false,
       false,
       {},
       ""},
      {"a stranger's datagram is dropped whatever it carries, and settles nothing",
       {{'a', "ONE", Sent::kTimedOut}},
       'b',
       {Stranger("aONE#BC\r"), Stranger("bNOW#00"), Device("bNOW#00", Arrival::kAnswer)},
       false,
       false,
       {},
       "a"},
      {"an empty datagram from the device is no reply",
       {},
       'a',
       {Device("", Arrival::kEmpty)},
       true,
       false,
       {},
       "a"},
      {"the reply to a timed-out command is late while the next one waits",
       {{'a', "ONE", Sent::kTimedOut}},
       'b',
       {Device("aONE#BC\r", Arrival::kLate), Device("bNOW#00", Arrival::kAnswer)},
       false,
       false,
       {"WARNING: dropped a late reply to an earlier command: \"aONE#BC\r\""},
       ""},
      {"a copy of a late reply is held, then dropped as a copy: the late one answered its letter",
       {{'a', "ONE", Sent::kTimedOut}},
       'b',
       {Device("aONE#BC\r", Arrival::kLate), Device("aONE#BC\r", Arrival::kHeld),
        Device("bNOW#00", Arrival::kAnswer)},
       false,
       true,
       {"WARNING: dropped a late reply to an earlier command: \"aONE#BC\r\"",
        "WARNING: dropped a copy of a reply that answered already: \"aONE#BC\r\""},
       "",
       kHistoryMs,
       false,
       kFirstCopyWindowMs},
      {"a frame and its retry are owed a reply each; a third reply is no copy: held",
       {{'a', "ONE", Sent::kTimedOut}, {'a', "ONE", Sent::kTimedOut}},
       'b',
       {Device("aFIRST", Arrival::kLate), Device("aSECOND", Arrival::kLate),
        Device("aTHIRD", Arrival::kHeld)},
       true,
       true,
       {"WARNING: dropped 2 late replies to earlier commands, the first: \"aFIRST\""},
       "b"},
      {"the retry of a frame answered is still owed its reply: late",
       {{'a', "ONE", Sent::kResent}, {'a', "ONE", Sent::kAnswered}},
       'b',
       {Device("aSECOND", Arrival::kLate), Device("bNOW", Arrival::kAnswer)},
       false,
       false,
       {"WARNING: dropped a late reply to an earlier command: \"aSECOND\""},
       ""},
      {"the awaited frame resent: either reply answers, and the letter is answered",
       {{'a', "NOW", Sent::kResent}},
       'a',
       {Device("aNOW#00", Arrival::kAnswer)},
       false,
       false,
       {},
       ""},
      {"on a path not known to copy, a byte copy of an answer is held: it answers if nothing else comes",
       {{'a', "ONE", Sent::kAnswered}},
       'b',
       {Device("aONE#BC\r", Arrival::kHeld)},
       true,
       true,
       {},
       "b"},
      {"a second copy of the same answer: both are copies, none answers, and the path copies",
       {{'a', "ONE", Sent::kAnswered}},
       'b',
       {Device("aONE#BC\r", Arrival::kHeld), Device("aONE#BC\r", Arrival::kDuplicate)},
       true,
       false,
       {"WARNING: dropped 2 copies of replies that answered already, the first: \"aONE#BC\r\""},
       "b",
       kHistoryMs + 30,
       false,
       kFirstCopyWindowMs},
      {"a copy held, then the awaited reply: the copy is dropped as one, and the path copies",
       {{'a', "ONE", Sent::kAnswered}},
       'b',
       {Device("aONE#BC\r", Arrival::kHeld), Device("bNOW", Arrival::kAnswer)},
       false,
       true,
       {"WARNING: dropped a copy of a reply that answered already: \"aONE#BC\r\""},
       "",
       kHistoryMs + 300,
       false,
       kFirstCopyWindowMs},
      {"on a path known to copy, a copy is dropped at once, and its delay widens the window",
       {{'a', "ONE", Sent::kAnswered}},
       'b',
       {Device("aONE#BC\r", Arrival::kDuplicate), Device("bNOW", Arrival::kAnswer)},
       false,
       false,
       {"WARNING: dropped a copy of a reply that answered already: \"aONE#BC\r\""},
       "",
       kHistoryMs + 700,
       true,
       1400},
      {"an older answer's copy, after its letter was used again: held, then known as another "
       "letter's reply that the awaited one followed; the path copies, its window wide",
       {{'a', "ONE", Sent::kAnswered}},
       'b',
       {Device("aOLDER", Arrival::kHeld), Device("bNOW", Arrival::kAnswer)},
       false,
       true,
       {"WARNING: dropped a reply that carried another letter: \"aOLDER\""},
       "",
       kHistoryMs + 100,
       false,
       kAnswerMemoryMs},
      {"a device that always answers one text: held, and it answers at the deadline",
       {{'a', "OK", Sent::kAnswered}},
       'b',
       {Device("aOK#BC\r", Arrival::kHeld)},
       true,
       true,
       {},
       "b"},
      {"the same, 8 s after its answer: held, and it answers at the deadline",
       {{'a', "OK", Sent::kAnswered}},
       'b',
       {Device("aOK#BC\r", Arrival::kHeld)},
       true,
       true,
       {},
       "b",
       kHistoryMs + 8000},
      {"a reply under a letter whose quarantine ended unanswered is held, not late",
       {{'a', "ONE", Sent::kTimedOut}},
       'b',
       {Device("aONE#BC\r", Arrival::kHeld), Device("bNOW#00", Arrival::kAnswer)},
       false,
       true,
       {"WARNING: dropped a reply that carried another letter: \"aONE#BC\r\""},
       "",
       kHistoryMs + 8000},
      {"only the first other letter is held; the rest are dropped and counted",
       {},
       'a',
       {Device("zONE", Arrival::kHeld), Device("yTWO", Arrival::kOtherLetter),
        Device("xTHREE", Arrival::kOtherLetter)},
       true,
       true,
       {"WARNING: dropped 2 replies that carried another letter, the first: \"yTWO\""},
       "a"},
      {"the held reply dropped for the answer is the first of its line",
       {},
       'a',
       {Device("zONE", Arrival::kHeld), Device("yTWO", Arrival::kOtherLetter),
        Device("aNOW", Arrival::kAnswer)},
       false,
       true,
       {"WARNING: dropped 2 replies that carried another letter, the first: \"zONE\""},
       ""},
      {"bytes that are no letter are held like another letter",
       {},
       'a',
       {Device("\x1b[2J#00", Arrival::kHeld), Device("\0hidden"s, Arrival::kOtherLetter),
        Device("aNOW", Arrival::kAnswer)},
       false,
       true,
       {"WARNING: dropped 2 replies that carried another letter, the first: \"\x1b[2J#00\""},
       ""},
      {"queued replies are stale whatever their letter, and settle what is owed",
       {{'a', "ONE", Sent::kTimedOut}},
       'b',
       {Queued("aONE#BC\r"), Device("aAGAIN", Arrival::kHeld)},
       true,
       true,
       {"WARNING: dropped a stale reply queued before sending: \"aONE#BC\r\""},
       "b"},
      {"a queued byte copy of an answer is stale, and shows that the path copies",
       {{'a', "ONE", Sent::kAnswered}},
       'b',
       {Queued("aONE#BC\r"), Queued("aOTHER"), Device("bNOW", Arrival::kAnswer)},
       false,
       false,
       {"WARNING: dropped 2 stale replies queued before sending, the first: \"aONE#BC\r\""},
       "",
       kHistoryMs + 200,
       false,
       kFirstCopyWindowMs},
      {"each kind has one line, stale, late and other in that order",
       {{'a', "ONE", Sent::kTimedOut}, {'b', "TWO", Sent::kTimedOut}},
       'c',
       {Queued("s1"), Queued("s2"), Queued("s3"), Device("aL", Arrival::kLate),
        Device("bL", Arrival::kLate), Device("zO", Arrival::kHeld),
        Device("cNOW", Arrival::kAnswer)},
       false,
       true,
       {"WARNING: dropped 3 stale replies queued before sending, the first: \"s1\"",
        "WARNING: dropped 2 late replies to earlier commands, the first: \"aL\"",
        "WARNING: dropped a reply that carried another letter: \"zO\""},
       ""},
      {"a text longer than 60 characters is cut; 60 are shown whole",
       {},
       'a',
       {Device(longText, Arrival::kHeld), Queued(sixty), Device("aNOW", Arrival::kAnswer)},
       false,
       true,
       {"WARNING: dropped a stale reply queued before sending: \"" + sixty + "\"",
        "WARNING: dropped a reply that carried another letter: \"" + longText.substr(0, 60) +
            "\"..."},
       ""},
      {"the cut falls between characters: 60 of them, the last of two bytes",
       {},
       'a',
       {Device(degrees, Arrival::kHeld), Device("aNOW", Arrival::kAnswer)},
       false,
       true,
       {"WARNING: dropped a reply that carried another letter: \"" + degrees.substr(0, 61) +
        "\"..."},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LetterLedger ledger;
    PlayHistory(&ledger, c.history);
    if (c.copying) LearnCopy(&ledger, 10, kHistoryMs);
    ReplyWait wait;
    // Queued datagrams are judged before the frame goes out, the rest after.
    for (const Arriving& arriving : c.arrivals) {
      if (arriving.from != Arriving::kQueued) continue;
      EXPECT_EQ(JudgeQueued(&ledger, &wait, TextOf(arriving.bytes),
                            static_cast<int>(arriving.bytes.size()), c.waitAtMs),
                arriving.expected);
    }
    RecordSent(&ledger, c.awaited, c.waitAtMs, kTimeoutMs, false);
    BeginReplyWait(&wait, c.awaited);
    for (std::size_t i = 0; i < c.arrivals.size(); ++i) {
      const Arriving& arriving = c.arrivals[i];
      if (arriving.from == Arriving::kQueued) continue;
      EXPECT_EQ(JudgeArrival(&ledger, &wait, arriving.from == Arriving::kDevice,
                             TextOf(arriving.bytes), static_cast<int>(arriving.bytes.size()),
                             c.waitAtMs),
                arriving.expected)
          << "arrival " << i;
    }
    EXPECT_EQ(EndReplyWait(&wait, c.deadlinePassed), c.held);
    EXPECT_EQ(TakeLines(&wait), c.lines);
    EXPECT_EQ(TakeLines(&wait), std::vector<std::string>()) << "told twice";
    EXPECT_EQ(OwedLetters(ledger, c.waitAtMs), c.owedAfter);
    EXPECT_EQ(CopiesSeen(ledger, c.waitAtMs) ? ledger.copyWindowMs : 0, c.copyWindowMs);
  }
}

TEST(ReplyJudgeTest, ANewWaitDropsAReplyStillHeldAndKeepsWhatIsNotToldYet) {
  LetterLedger ledger;
  ReplyWait wait;
  RecordSent(&ledger, 'a', kHistoryMs, kTimeoutMs, false);
  BeginReplyWait(&wait, 'a');
  EXPECT_EQ(JudgeArrival(&ledger, &wait, true, "zALARM", 6, kHistoryMs), Arrival::kHeld);
  EXPECT_EQ(JudgeArrival(&ledger, &wait, true, "yMORE", 5, kHistoryMs), Arrival::kOtherLetter);
  // A wait begun without the last one's end never loses what it held: the
  // held reply is dropped, first of its line, and the next one holds afresh.
  BeginReplyWait(&wait, 'a');
  EXPECT_EQ(JudgeArrival(&ledger, &wait, true, "xNEW", 4, kHistoryMs), Arrival::kHeld);
  EXPECT_TRUE(EndReplyWait(&wait, false));
  EXPECT_EQ(TakeLines(&wait),
            std::vector<std::string>{
                "WARNING: dropped 3 replies that carried another letter, the first: \"zALARM\""});
  EXPECT_FALSE(EndReplyWait(&wait, true)) << "nothing is held once the wait ended";
}

TEST(ReplyJudgeTest, StrangersAreToldByCountAndTheFirstSender) {
  std::uint32_t first = 0, second = 0;
  ASSERT_TRUE(UDPParseAddress("192.0.2.7", &first));
  ASSERT_TRUE(UDPParseAddress("192.0.2.8", &second));
  StrangerTally tally;
  NoticeLine line;
  EXPECT_EQ(TakeStrangerNotice(&tally, line), 0u) << "none, no line";
  TallyStranger(&tally, first, 40001);
  std::size_t length = TakeStrangerNotice(&tally, line);
  EXPECT_EQ(std::string(line, length),
            "WARNING: dropped a datagram from 192.0.2.7:40001, not from the device");
  for (int i = 0; i < 5000; ++i) TallyStranger(&tally, i == 0 ? second : first, 40002 + i);
  length = TakeStrangerNotice(&tally, line);
  EXPECT_EQ(std::string(line, length),
            "WARNING: dropped 5000 datagrams not from the device, the first from 192.0.2.8:40002");
  EXPECT_EQ(TakeStrangerNotice(&tally, line), 0u) << "told once";
}

}  // namespace
