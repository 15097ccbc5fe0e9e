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
  enum Kind { kSend, kAnswered, kNoReply, kReply, kAt } kind;
  std::string command;  // kSend: the command
  char letter = 0;      // kSend: the letter it must take (0: none is free); kReply: carried
  long long ms = 0;     // kAt: the clock moves there
};

Step Send(const std::string& command, char letter) { return {Step::kSend, command, letter, 0}; }
Step Answered() { return {Step::kAnswered, "", 0, 0}; }
Step NoReply() { return {Step::kNoReply, "", 0, 0}; }
Step Reply(char letter) { return {Step::kReply, "", letter, 0}; }
Step At(long long ms) { return {Step::kAt, "", 0, ms}; }

// Plays the steps from 1000 ms on; returns the clock at the end.
long long Play(LetterLedger* ledger, const std::vector<Step>& steps) {
  long long now = 1000;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    switch (step.kind) {
      case Step::kSend:
        EXPECT_EQ(LetterFor(*ledger, step.command, now), step.letter);
        if (step.letter != 0) RecordSent(ledger, step.letter, step.command, now, kTimeoutMs);
        break;
      case Step::kAnswered:
        RecordAnswered(ledger);
        break;
      case Step::kNoReply:
        RecordNoReply(ledger);
        break;
      case Step::kReply:
        CountReply(ledger, static_cast<unsigned char>(step.letter), now);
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
    steps.push_back(Send("C" + std::to_string(i), letter));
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
       {Send("RXR", 'a'), Reply('a'), Answered(), Send("RXR", 'b'), Reply('b'), Answered(),
        Send("SYR", 'c')}},
      {"a retry of the same command keeps the letter, twice over",
       {Send("RXR", 'a'), NoReply(), Send("RXR", 'a'), NoReply(), Send("RXR", 'a'), Reply('a'),
        Answered(), Send("RXR", 'b')}},
      {"another command after a timeout takes the next letter",
       {Send("ONE", 'a'), NoReply(), Send("TWO", 'b'), Reply('b'), Answered(), Send("ONE", 'c')}},
      {"a retry sent while the frame is still awaited keeps the letter",
       {Send("RXR", 'a'), Send("RXR", 'a'), Reply('a'), Answered(), Send("RXR", 'b')}},
      {"a letter still owed is passed over: the next one free is taken",
       Then(AllOwed(), {At(1001), Reply('b'), Send("NEW", 'b')})},
      {"with all 26 owed, no letter is free",
       Then(AllOwed(), {At(8999), Send("NEW", 0)})},
      {"the retry of the last command keeps its letter even with all 26 owed",
       Then(AllOwed(), {Send("C25", 'z')})},
      {"the quarantine, 8000 ms from the frame, frees the letter",
       Then(AllOwed(), {At(9000), Send("NEW", 'a')})},
      {"an answered letter is free for a new command at once",
       Then(AllOwed(), {Reply('z'), Reply('a'), Send("NEW", 'a')})},
      {"after 26 answers the cycle is back at \"a\", within its quarantine",
       Then(AllSent(true), {Send("NEW", 'a')})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LetterLedger ledger;
    Play(&ledger, c.steps);
  }
  // After "z", the next command takes "a".
  LetterLedger wrapped;
  wrapped.letter = 'z';
  wrapped.anySent = true;
  Play(&wrapped, {Send("X", 'a'), NoReply(), Send("Y", 'b')});
}

TEST(LetterLedgerTest, WhereEachLetterStands) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
    char letter;
    LetterStanding standing;
  } cases[] = {
      {"a frame not answered is owed", {Send("ONE", 'a'), NoReply()}, 'a', LetterStanding::kOwed},
      {"a frame answered is answered", {Send("ONE", 'a'), Reply('a')}, 'a',
       LetterStanding::kAnswered},
      {"owed until 1 ms before the quarantine ends",
       {Send("ONE", 'a'), NoReply(), At(8999)}, 'a', LetterStanding::kOwed},
      {"free once it ends", {Send("ONE", 'a'), NoReply(), At(9000)}, 'a', LetterStanding::kFree},
      {"an answer is forgotten with its quarantine",
       {Send("ONE", 'a'), Reply('a'), At(9000)}, 'a', LetterStanding::kFree},
      {"a reply that comes after the quarantine answers nothing",
       {Send("ONE", 'a'), NoReply(), At(9000), Reply('a'), At(1000)}, 'a', LetterStanding::kOwed},
      {"a letter never sent is free", {Send("ONE", 'a')}, 'q', LetterStanding::kFree},
      {"bytes that are no letter are free", {Send("ONE", 'a')}, '\0', LetterStanding::kFree},
      {"a new command under an answered letter owes afresh",
       Then(AllOwed(), {Reply('a'), Send("NEW", 'a')}), 'a', LetterStanding::kOwed},
      {"a retry under an answered letter owes nothing new",
       {Send("ONE", 'a'), Reply('a'), Send("ONE", 'a')}, 'a', LetterStanding::kAnswered},
      {"a retry restarts the quarantine",
       {Send("ONE", 'a'), NoReply(), At(3000), Send("ONE", 'a'), At(9000)}, 'a',
       LetterStanding::kOwed},
      {"a letter stays owed while later commands time out",
       {Send("ONE", 'a'), NoReply(), Send("TWO", 'b'), NoReply(), Send("THREE", 'c')}, 'a',
       LetterStanding::kOwed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LetterLedger ledger;
    long long now = Play(&ledger, c.steps);
    EXPECT_EQ(StandingOf(ledger, static_cast<unsigned char>(c.letter), now), c.standing);
  }
}

TEST(LetterLedgerTest, TheQuarantineIsFourSecondsPastTheLongerOfFourSecondsAndTheTimeout) {
  struct Case {
    long long timeoutMs, quarantineMs;
  } cases[] = {{1, 8000}, {300, 8000}, {4000, 8000}, {4001, 8001}, {3600000, 3604000}};
  for (const Case& c : cases) EXPECT_EQ(QuarantineMs(c.timeoutMs), c.quarantineMs) << c.timeoutMs;
  LetterLedger ledger;
  RecordSent(&ledger, 'a', "LONG", 1000, 10000);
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
  RecordSent(&later, 'a', "ONE", 1000, kTimeoutMs);
  RecordSent(&later, 'b', "TWO", 1500, kTimeoutMs);
  EXPECT_EQ(FirstFreeAtMs(later, 1200), 9000);
  EXPECT_EQ(FirstFreeAtMs(later, 9000), 9500);
  EXPECT_EQ(FirstFreeAtMs(later, 9500), 0) << "none owed";
}

}  // namespace
