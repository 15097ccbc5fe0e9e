// The letter rules, step by step on a clock of the test's own: what letter
// each frame takes, which letters are owed, answered or free, and that no
// letter still owed is given to another command.
#include "letter_ledger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr long long kTimeoutMs = 300;  // below 4000 ms: the quarantine is 8000 ms

// One step of a device's history, at the test's clock.
struct Step {
  enum Kind { kSend, kRetry, kAnswered, kNoReply, kReply, kCopy, kAt } kind;
  char letter = 0;   // kSend, kRetry: the letter it must take (0: none is free); kReply: carried
  long long ms = 0;  // kAt: the clock moves there; kCopy: the copy's age
};

Step Send(char letter) { return {Step::kSend, letter, 0}; }
Step Retry(char letter) { return {Step::kRetry, letter, 0}; }
Step Answered() { return {Step::kAnswered, 0, 0}; }
Step NoReply() { return {Step::kNoReply, 0, 0}; }
Step Reply(char letter) { return {Step::kReply, letter, 0}; }
Step CopySeen(long long ageMs) { return {Step::kCopy, 0, ageMs}; }
Step At(long long ms) { return {Step::kAt, 0, ms}; }

// The text a reply under `letter` carries.
std::string ReplyText(char letter) { return std::string(1, letter) + "OK#00"; }

// Plays the steps from 1000 ms on; returns the clock at the end.
long long Play(LetterLedger* ledger, const std::vector<Step>& steps) {
  long long now = 1000;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    switch (step.kind) {
      case Step::kSend:
      case Step::kRetry: {
        bool retry = step.kind == Step::kRetry;
        EXPECT_EQ(LetterFor(*ledger, retry, now), step.letter);
        if (step.letter != 0)
          RecordSent(ledger, step.letter, now, kTimeoutMs, retry && step.letter == ledger->letter);
        break;
      }
      case Step::kAnswered:
        RecordAnswered(ledger);
        break;
      case Step::kNoReply:
        RecordNoReply(ledger);
        break;
      case Step::kReply:
        CountReply(ledger, ReplyText(step.letter), now);
        break;
      case Step::kCopy:
        LearnCopy(ledger, step.ms, now);
        break;
      case Step::kAt:
        now = step.ms;
        break;
    }
  }
  return now;
}

// Twenty-six different commands, from "a" on, that each time out or are answered.
std::vector<Step> AllSent(bool answered) {
  std::vector<Step> steps;
  for (int i = 0; i < 26; ++i) {
    char letter = static_cast<char>('a' + i);
    steps.push_back(Send(letter));
    if (answered) steps.push_back(Reply(letter));
    steps.push_back(answered ? Answered() : NoReply());
  }
  return steps;
}

std::vector<Step> AllOwed() { return AllSent(false); }

std::vector<Step> Then(std::vector<Step> steps, const std::vector<Step>& more) {
  steps.insert(steps.end(), more.begin(), more.end());
  return steps;
}

TEST(LetterLedgerTest, WhichLetterEachFrameTakes) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"a reply advances the letter",
       {Send('a'), Reply('a'), Answered(), Send('b'), Reply('b'), Answered(), Send('c')}},
      {"a retry keeps the letter, twice over",
       {Send('a'), NoReply(), Retry('a'), NoReply(), Retry('a'), Reply('a'), Answered(),
        Send('b')}},
      {"a new exchange after a timeout takes the next letter",
       {Send('a'), NoReply(), Send('b'), Reply('b'), Answered(), Send('c')}},
      {"a retry sent while the frame is still awaited keeps the letter",
       {Send('a'), Retry('a'), Reply('a'), Answered(), Send('b')}},
      {"a retry after an answer is a new exchange", {Send('a'), Reply('a'), Answered(), Retry('b')}},
      {"a letter still owed is passed over: the next one free is taken",
       Then(AllOwed(), {At(1001), Reply('b'), Send('b')})},
      {"with all 26 owed, no letter is free", Then(AllOwed(), {At(8999), Send(0)})},
      {"the retry of the last frame keeps its letter even with all 26 owed",
       Then(AllOwed(), {Retry('z')})},
      {"the quarantine, 8000 ms from the frame, frees the letter",
       Then(AllOwed(), {At(9000), Send('a')})},
      {"an answered letter is free for a new exchange at once",
       Then(AllOwed(), {Reply('z'), Reply('a'), Send('a')})},
      {"after 26 answers the cycle is back at \"a\", within its quarantine",
       Then(AllSent(true), {Send('a')})},
      {"on a path that copies, a letter that answered waits out the copy window",
       Then(AllSent(true), {CopySeen(150), Send(0), At(1999), Send(0), At(2000), Send('a')})},
      {"a copy 600 ms late widens it to 1200 ms",
       Then(AllSent(true), {CopySeen(150), CopySeen(600), At(2199), Send(0), At(2200), Send('a')})},
      {"a copy whose delay could not be measured widens it to the 8000 ms an answer is remembered",
       Then(AllSent(true), {CopySeen(150), CopySeen(-1), At(8999), Send(0), At(9000), Send('a')})},
      {"a path that copied within ten minutes still copies",
       Then(Then({CopySeen(100), At(600999)}, AllSent(true)), {Send(0)})},
      {"a path that copied ten minutes ago is clean again",
       Then(Then({CopySeen(100), At(601000)}, AllSent(true)), {Send('a')})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LetterLedger ledger;
    Play(&ledger, c.steps);
  }
  // After "z", the next exchange takes "a".
  LetterLedger wrapped;
  wrapped.letter = 'z';
  wrapped.anySent = true;
  Play(&wrapped, {Send('a'), NoReply(), Send('b')});
}

TEST(LetterLedgerTest, WhereEachLetterStands) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
    char letter;
    LetterStanding standing;
  } cases[] = {
      {"a frame not answered is owed", {Send('a'), NoReply()}, 'a', LetterStanding::kOwed},
      {"a frame answered is answered", {Send('a'), Reply('a')}, 'a', LetterStanding::kAnswered},
      {"owed until 1 ms before the quarantine ends", {Send('a'), NoReply(), At(8999)}, 'a',
       LetterStanding::kOwed},
      {"free once it ends", {Send('a'), NoReply(), At(9000)}, 'a', LetterStanding::kFree},
      {"an answer is remembered for 8000 ms after it came",
       {Send('a'), At(5000), Reply('a'), At(12999)}, 'a', LetterStanding::kAnswered},
      {"then forgotten", {Send('a'), At(5000), Reply('a'), At(13000)}, 'a', LetterStanding::kFree},
      {"a reply that comes after the quarantine answers nothing",
       {Send('a'), NoReply(), At(9000), Reply('a'), At(1000)}, 'a', LetterStanding::kOwed},
      {"a letter never sent is free", {Send('a')}, 'q', LetterStanding::kFree},
      {"bytes that are no letter are free", {Send('a')}, '\0', LetterStanding::kFree},
      {"a new exchange under an answered letter owes afresh",
       Then(AllOwed(), {Reply('a'), Send('a')}), 'a', LetterStanding::kOwed},
      {"a retry after its letter was answered is owed a reply of its own",
       {Send('a'), Reply('a'), Retry('a')}, 'a', LetterStanding::kOwed},
      {"a frame and its retry are owed a reply each",
       {Send('a'), Retry('a'), Reply('a')}, 'a', LetterStanding::kOwed},
      {"both replies came: answered",
       {Send('a'), Retry('a'), Reply('a'), Reply('a')}, 'a', LetterStanding::kAnswered},
      {"a retry restarts the quarantine",
       {Send('a'), NoReply(), At(3000), Retry('a'), At(9000)}, 'a', LetterStanding::kOwed},
      {"a letter stays owed while later exchanges time out",
       {Send('a'), NoReply(), Send('b'), NoReply(), Send('c')}, 'a', LetterStanding::kOwed},
      {"an answer is kept across a long wait: the base moves on",
       {Send('a'), Reply('a'), At(1000 + (1LL << 31)), Send('b'), Reply('b'),
        At(1000 + (1LL << 31) + 7999)},
       'b', LetterStanding::kAnswered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LetterLedger ledger;
    long long now = Play(&ledger, c.steps);
    EXPECT_EQ(StandingOf(ledger, static_cast<unsigned char>(c.letter), now), c.standing);
  }
}

// A byte copy is told by the bytes of the answer it copies, while that
// answer is remembered, with its age.
TEST(LetterLedgerTest, ACopyIsTheAnswersBytes) {
  LetterLedger ledger;
  RecordSent(&ledger, 'a', 1000, kTimeoutMs, false);
  CountReply(&ledger, "aOK#04", 1010);
  struct Case {
    const char* bytes;
    long long nowMs;
    long long ageMs;
  } cases[] = {
      {"aOK#04", 1010, 0},   {"aOK#04", 1610, 600}, {"aOK#04", 9009, 7999},
      {"aOK#04", 9010, -1},  {"aOK#05", 1500, -1},  {"aOK#04\r", 1500, -1},
      {"bOK#04", 1500, -1},  {"", 1500, -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CopyAgeMs(ledger, c.bytes, c.nowMs), c.ageMs) << c.bytes << " at " << c.nowMs;
  // A reply under a letter not owed answers nothing and copies nothing.
  CountReply(&ledger, "cXX", 1100);
  EXPECT_EQ(CopyAgeMs(ledger, "cXX", 1200), -1);
  EXPECT_FALSE(CopiesSeen(ledger, 1200));
  LearnCopy(&ledger, 30, 1200);
  EXPECT_TRUE(CopiesSeen(ledger, 1200));
  EXPECT_EQ(ledger.copyWindowMs, kFirstCopyWindowMs);
  // Kept back for the window from its answer, then free; an owed letter is kept back too.
  EXPECT_TRUE(KeptBack(ledger, 'a', 2009));
  EXPECT_FALSE(KeptBack(ledger, 'a', 2010));
  RecordSent(&ledger, 'b', 1300, kTimeoutMs, false);
  EXPECT_TRUE(KeptBack(ledger, 'b', 9299));
  EXPECT_EQ(FirstFreeAtMs(ledger, 1300), 2010);
  EXPECT_EQ(FirstCopyFreeAtMs(ledger, 1300), 2010) << "the owed letter waits for no copy";
  EXPECT_EQ(FirstCopyFreeAtMs(ledger, 2010), 0);
}

// The copy window after each copy seen: twice the longest delay, at least
// 1000 ms from the first copy and 250 ms later; wide from a copy whose
// delay could not be measured, until eight are measured. A path clean for
// ten minutes starts afresh.
TEST(LetterLedgerTest, TheCopyWindowFollowsTheCopiesSeen) {
  struct Learnt {
    long long atMs, ageMs, windowMs;
  };
  std::vector<Learnt> steps = {
      {1000, 100, 1000}, {1001, 600, 1200}, {1002, 50, 1200},   {1003, -1, 8000},
      {1004, 40, 8000},  {1005, 60, 8000},  {1006, 30, 8000},   {1007, 50, 8000},
      {1008, 20, 8000},  {1009, 10, 8000},  {1010, 10, 8000},   {1011, 10, 250},
      {1012, 200, 400},  {1013, 100, 400},  {1014, 9000, 8000},
      {601014, 20, 1000},  // ten minutes after the last: clean, so afresh
  };
  LetterLedger ledger;
  for (const Learnt& step : steps) {
    LearnCopy(&ledger, step.ageMs, step.atMs);
    EXPECT_EQ(ledger.copyWindowMs, step.windowMs) << "at " << step.atMs;
  }
}

TEST(LetterLedgerTest, TheQuarantineIsFourSecondsPastTheLongerOfFourSecondsAndTheTimeout) {
  struct Case {
    long long timeoutMs, quarantineMs;
  } cases[] = {{1, 8000}, {300, 8000}, {4000, 8000}, {4001, 8001}, {3600000, 3604000}};
  for (const Case& c : cases) EXPECT_EQ(QuarantineMs(c.timeoutMs), c.quarantineMs) << c.timeoutMs;
  LetterLedger ledger;
  RecordSent(&ledger, 'a', 1000, 10000, false);
  RecordNoReply(&ledger);
  EXPECT_TRUE(IsOwed(ledger, 'a', 14999));
  EXPECT_FALSE(IsOwed(ledger, 'a', 15000));
}

TEST(LetterLedgerTest, TheFirstLetterToComeFreeIsTheOldestOwed) {
  LetterLedger ledger;
  long long now = Play(&ledger, Then(AllOwed(), {At(1000), Reply('a')}));
  // All sent at 1000 ms: each comes free at 9000, "a" is answered already.
  EXPECT_EQ(FirstFreeAtMs(ledger, now), 9000);
  LetterLedger later;
  RecordSent(&later, 'a', 1000, kTimeoutMs, false);
  RecordSent(&later, 'b', 1500, kTimeoutMs, false);
  EXPECT_EQ(FirstFreeAtMs(later, 1200), 9000);
  EXPECT_EQ(FirstFreeAtMs(later, 9000), 9500);
  EXPECT_EQ(FirstFreeAtMs(later, 9500), 0) << "none owed";
}

}  // namespace
