// The exchanges one device handle submitted without waiting: the tickets
// given, the outcomes that wait to be taken, in the order they ended, and
// the ready signal an event loop watches, raised while one waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "exchange_engine.h"
#include "ready_signal.h"

/// An exchange that ended, as the handle hands it out.
struct FinishedExchange {
  std::uint64_t ticket = 0;
  ExchangeOutcome outcome;
};

class OutcomeInbox {
 public:
  /// Makes the ready signal, unless it is made. Returns 0, or a negative
  /// status with the reason in `why`.
  int Open(std::string* why);
  /// The descriptor (HANDLE on Windows) of the ready signal.
  std::intptr_t Descriptor() const;
  /// A new ticket, never 0 and unique in the process, live until it is
  /// finished or cancelled.
  std::uint64_t NewTicket();
  /// The exchange of `ticket` ended: kept for Take, the signal raised,
  /// unless it was cancelled. Any thread.
  void Finish(std::uint64_t ticket, ExchangeOutcome outcome);
  /// Moves the first ended exchange into `*finished`, the signal lowered
  /// once none is left. False when none has ended.
  bool Take(FinishedExchange* finished);
  /// Forgets `ticket`: its outcome, now or when it ends, is dropped. True
  /// when it was live or its outcome not yet taken.
  bool Cancel(std::uint64_t ticket);
  /// Forgets every ticket, as Cancel does; returns those that were live.
  std::vector<std::uint64_t> CancelAll();

 private:
  std::mutex mutex_;
  ReadySignal signal_;
  bool open_ = false;
  std::unordered_set<std::uint64_t> live_;
  std::deque<FinishedExchange> ended_;
};
