/*
 * Works out when each exchange of a series may run and keeps running totals of the outcomes, from
 * which the loss share is derived on demand.
 */
#include "exchange_series.h"

#include <algorithm>

SeriesSlot SeriesSlotAt(long long firstMs, int index, long long spacingMs, long long waitMs) {
  SeriesSlot slot;
  slot.notBeforeMs = firstMs + static_cast<long long>(index) * spacingMs;
  slot.deadlineMs = waitMs >= 0 ? slot.notBeforeMs + waitMs : 0;
  return slot;
}

void SeriesTally::Add(const ExchangeOutcome& outcome) {
  ++exchanges_;
  if (outcome.end == ExchangeEnd::kNotSent) ++notSent_;
  if (!outcome.answered) return;
  long long rtt = outcome.elapsedUs;
  // The first answer seeds both extremes; otherwise the initial 0 would stay the minimum for good.
  minUs_ = answered_ == 0 ? rtt : std::min(minUs_, rtt);
  maxUs_ = answered_ == 0 ? rtt : std::max(maxUs_, rtt);
  sumUs_ += rtt;
  ++answered_;
  lettersOk_ = lettersOk_ && outcome.letterOk;
  checksumsOk_ = checksumsOk_ && outcome.checksumOk;
  lastPayload_ = outcome.payload;
}

double SeriesTally::LossPercent() const {
  int sent = exchanges_ - notSent_;
  if (sent == 0) return 0;
  return 100.0 * (sent - answered_) / sent;
}
