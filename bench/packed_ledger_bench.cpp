#include "packed_ledger_bench.h"

#include <chrono>
#include <cstdio>
#include <string>

#include "packed_ledger.h"

namespace {

// A lane's exchanges on a host up for a few hours, with the usual timeout.
class Exchanges {
 public:
  // A new exchange, answered after `tripMs` when `answered`, else timed out.
  Exchanges& Then(bool answered, long long tripMs = 2) {
    char letter = LetterFor(ledger_, false, nowMs_);
    RecordSent(&ledger_, letter, nowMs_, kTimeoutMs, false);
    nowMs_ += answered ? tripMs : kTimeoutMs;
    if (answered) CountReply(&ledger_, std::string(1, letter) + "OK#1C", nowMs_);
    answered ? RecordAnswered(&ledger_) : RecordNoReply(&ledger_);
    return *this;
  }
  const LetterLedger& Ledger() const { return ledger_; }

 private:
  static constexpr long long kTimeoutMs = 4000;
  LetterLedger ledger_;
  long long nowMs_ = 20 * 3600 * 1000;
};

// Nanoseconds of one Unpack and Pack of `ledger`, as an exchange on a resting lane has them.
double NanosecondsPerExchange(const LetterLedger& ledger) {
  constexpr int kRounds = 1000000;
  PackedLedger packed;
  packed.Pack(ledger);
  LetterLedger full;
  auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < kRounds; ++round) {
    packed.Unpack(&full);
    packed.Clear();
    packed.Pack(full);
  }
  std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
  return took.count() / kRounds;
}

}  // namespace

void RunPackedLedgerFigures() {
  Exchanges full;
  for (int i = 0; i < kLetterCount; ++i) full.Then(true);
  struct Shape {
    const char* what;
    LetterLedger ledger;
  };
  const Shape shapes[] = {
      {"nothing sent", LetterLedger()},
      {"one answered", Exchanges().Then(true).Ledger()},
      {"two answered", Exchanges().Then(true).Then(true, 150).Ledger()},
      {"one timed out", Exchanges().Then(false).Ledger()},
      {"one answered, one timed out", Exchanges().Then(true).Then(false).Ledger()},
      {"every letter answered", full.Ledger()},
  };
  std::printf("packed letters:     %zu bytes a lane, beside the heap bytes of its shape\n",
              sizeof(PackedLedger));
  for (const Shape& shape : shapes) {
    PackedLedger packed;
    packed.Pack(shape.ledger);
    std::printf("  %-28s %4zu bytes on the heap, %6.1f ns an Unpack and Pack\n", shape.what,
                packed.HeapBytes(), NanosecondsPerExchange(shape.ledger));
  }
}
