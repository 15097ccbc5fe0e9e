// What the library's C interface makes of each way an exchange can end:
// the engine on a fake network, its outcome turned into a status, the
// reply's fields and the last error, as ombrel_query and ombrel_fleet_next
// hand them out.
#include "api_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_network.h"

TEST(LibraryOutcomeTest, EachEndOfTheExchangeComesToItsStatusAndReply) {
  struct Case {
    const char* what;
    FakeResponder device;
    std::vector<FakeFailure> failures;
    bool stop;
    int status;
    ombrel_reply reply;  ///< length, letter_ok, checksum_ok, elapsed_ms, elapsed_us
    const char* error;   ///< the last error
  } cases[] = {
      {"a right reply", AnswerEach("V1"), {}, false, OMBREL_OK, {2, 1, 1, 5, 5000}, ""},
      {"the wrong letter, held to the wait's end", AnswerEach("V1", kWrongLetter), {}, false,
       OMBREL_LETTER_MISMATCH, {2, 0, 1, 100, 100000}, ""},
      {"a bad checksum", AnswerEach("V1", kBadChecksum), {}, false, OMBREL_OK, {2, 1, 0, 5, 5000},
       ""},
      {"both wrong", AnswerEach("V1", kBothWrong), {}, false, OMBREL_LETTER_MISMATCH,
       {2, 0, 0, 100, 100000}, ""},
      {"silence", nullptr, {}, false, OMBREL_ERR_TIMEOUT, {0, 0, 0, 100, 100000}, "no reply"},
      {"a failed send", AnswerEach("V1"), {FailedCall(FakeCall::kSend)}, false, OMBREL_ERR_SEND,
       {0, 0, 0, 0, 0}, "no such channel"},
      {"ports that cannot be opened", AnswerEach("V1"), {FailedCall(FakeCall::kOpenPorts)}, false,
       OMBREL_ERR_PORT, {0, 0, 0, 0, 0},
       "cannot open reply port 6000 (WPORT of 'A'): no such channel"},
      {"stopped while the reply is awaited", nullptr, {}, true, OMBREL_ERR_STOPPED, {0, 0, 0, 50, 50000},
       "stopping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExchangeOutcome outcome = ExchangeOnce("RXR", c.device, c.failures, c.stop);
    ClearLastError();
    EXPECT_EQ(OutcomeStatus(outcome), c.status);
    EXPECT_STREQ(LastErrorText(), c.error);
    EXPECT_EQ(StatusOfOutcome(outcome), c.status) << "a fleet's status";
    ombrel_reply reply = ReplyOf(outcome);
    EXPECT_EQ(reply.length, c.reply.length);
    EXPECT_EQ(reply.letter_ok, c.reply.letter_ok);
    EXPECT_EQ(reply.checksum_ok, c.reply.checksum_ok);
    EXPECT_EQ(reply.elapsed_ms, c.reply.elapsed_ms);
    EXPECT_EQ(reply.elapsed_us, c.reply.elapsed_us);
  }
}
