// A series of exchanges with one device, as `ombrel-send -c` and the
// exporter's counted probes make them: when each may begin and must end,
// and what the series came to (replies, losses, round trips).
#pragma once

#include <cstdint>
#include <string>

#include "exchange_engine.h"

/// When one exchange of a series may begin and must end, on the engine's clock.
struct SeriesSlot {
  long long notBeforeMs = 0;  ///< its first frame goes no earlier
  long long deadlineMs = 0;   ///< it ends by then; 0: its own timeout and retries
};

/// Exchange `index` (from 0) of a series whose first begins at `firstMs`
/// and each next `spacingMs` after the one before: it ends `waitMs` after
/// its beginning (0: at once, unsent; negative: no deadline).
SeriesSlot SeriesSlotAt(long long firstMs, int index, long long spacingMs, long long waitMs);

/// What the exchanges of one series came to.
class SeriesTally {
 public:
  /// Counts one exchange's outcome.
  void Add(const ExchangeOutcome& outcome);
  /// Exchanges counted.
  int Exchanges() const { return exchanges_; }
  /// Of those, the ones whose frame never went out (no letter or time was
  /// left, or the send failed): not sent, so not lost.
  int NotSent() const { return notSent_; }
  /// Of those whose frame went out, the answered ones.
  int Answered() const { return answered_; }
  /// The share of exchanges sent and not answered, in percent; 0 when none was sent.
  double LossPercent() const;
  /// Every answer carried its frame's letter (true when none came).
  bool LettersOk() const { return lettersOk_; }
  /// Every answer carried its payload's checksum (true when none came).
  bool ChecksumsOk() const { return checksumsOk_; }
  /// The payload of the last answer, empty when none came.
  const std::string& LastPayload() const { return lastPayload_; }
  /// The shortest, mean and longest round trip of the answers, in
  /// microseconds; 0 when none came.
  long long MinUs() const { return minUs_; }
  long long AvgUs() const { return answered_ > 0 ? sumUs_ / answered_ : 0; }
  long long MaxUs() const { return maxUs_; }

 private:
  int exchanges_ = 0;
  int notSent_ = 0;
  int answered_ = 0;
  bool lettersOk_ = true;
  bool checksumsOk_ = true;
  std::string lastPayload_;
  long long minUs_ = 0;
  long long maxUs_ = 0;
  long long sumUs_ = 0;
};
