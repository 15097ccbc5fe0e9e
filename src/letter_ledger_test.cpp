// The letter rules, step by step: what letter each frame takes and which
// replies count as late answers to earlier commands.
#include "letter_ledger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One step of a device's history.
struct Step {
  enum Kind { kSend, kAnswered, kNoReply, kReply } kind;
  std::string command;  // kSend: the command
  char letter = 0;      // kSend: the letter it must take; kReply: the letter carried
};

Step Send(const std::string& command, char letter) { return {Step::kSend, command, letter}; }
Step Answered() { return {Step::kAnswered, "", 0}; }
Step NoReply() { return {Step::kNoReply, "", 0}; }
Step Reply(char letter) { return {Step::kReply, "", letter}; }

void Play(LetterLedger* ledger, const std::vector<Step>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    switch (step.kind) {
      case Step::kSend:
        ASSERT_EQ(LetterFor(*ledger, step.command), step.letter);
        RecordSent(ledger, step.letter, step.command);
        break;
      case Step::kAnswered:
        RecordAnswered(ledger);
        break;
      case Step::kNoReply:
        RecordNoReply(ledger);
        break;
      case Step::kReply:
        CountReply(ledger, static_cast<unsigned char>(step.letter));
        break;
    }
  }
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LetterLedger ledger;
    Play(&ledger, c.steps);
  }
  // After "z", the next command takes "a".
  LetterLedger wrapped;
  wrapped.letter = 'z';
  Play(&wrapped, {Send("X", 'z'), NoReply(), Send("Y", 'a')});
}

TEST(LetterLedgerTest, WhichRepliesAreLate) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
    char awaited;
    char carried;
    bool late;
  } cases[] = {
      {"the reply to a timed-out frame, while the next command waits",
       {Send("ONE", 'a'), NoReply(), Send("TWO", 'b')},
       'b',
       'a',
       true},
      {"a letter already answered is not owed: the sequence warning's case",
       {Send("ONE", 'a'), Reply('a'), Answered(), Send("TWO", 'b')},
       'b',
       'a',
       false},
      {"the awaited letter is never late",
       {Send("ONE", 'a'), NoReply(), Send("ONE", 'a')},
       'a',
       'a',
       false},
      {"two frames under one letter are owed two replies",
       {Send("ONE", 'a'), NoReply(), Send("ONE", 'a'), Reply('a'), Answered(), Send("TWO", 'b')},
       'b',
       'a',
       true},
      {"a retry sent while the frame is still awaited is owed a reply too",
       {Send("ONE", 'a'), Send("ONE", 'a'), Reply('a'), Answered(), Send("TWO", 'b')},
       'b',
       'a',
       true},
      {"both replies to a retried letter settle it",
       {Send("ONE", 'a'), Send("ONE", 'a'), Reply('a'), Answered(), Send("TWO", 'b'), Reply('a')},
       'b',
       'a',
       false},
      {"one late reply settles a letter owed one",
       {Send("ONE", 'a'), NoReply(), Send("TWO", 'b'), Reply('a')},
       'b',
       'a',
       false},
      {"a letter never sent is not owed",
       {Send("ONE", 'a'), NoReply(), Send("TWO", 'b')},
       'b',
       'q',
       false},
      {"bytes that are no letter are never owed",
       {Send("ONE", 'a'), NoReply(), Send("TWO", 'b')},
       'b',
       '\0',
       false},
      {"a letter stays owed while later commands time out",
       {Send("ONE", 'a'), NoReply(), Send("TWO", 'b'), NoReply(), Send("THREE", 'c')},
       'c',
       'b',
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LetterLedger ledger;
    Play(&ledger, c.steps);
    EXPECT_EQ(IsLateReply(ledger, c.awaited, static_cast<unsigned char>(c.carried)), c.late);
  }
}

TEST(LetterLedgerTest, ALetterReusedAfterTheCycleStartsAfresh) {
  LetterLedger ledger;
  Play(&ledger, {Send("OLD", 'a'), NoReply()});
  // Twenty-six different commands later the cycle is back at "a".
  for (int i = 0; i < 26; ++i) {
    char letter = LetterFor(ledger, "N" + std::to_string(i));
    RecordSent(&ledger, letter, "N" + std::to_string(i));
    RecordNoReply(&ledger);
  }
  EXPECT_EQ(ledger.letter, 'a');
  EXPECT_EQ(ledger.framesSent[0], 1);  // only the newest frame under "a"
  EXPECT_FALSE(IsLateReply(ledger, 'a', 'a'));
  EXPECT_TRUE(IsLateReply(ledger, 'a', 'z'));
}

}  // namespace
