/*
 * Each ticket is in at most one of two places, both guarded by one mutex: among the live ones
 * until Finish or Cancel erases it, then, if it finished, in the ended queue until it is taken or
 * cancelled. Whichever of Finish and Cancel gets the lock first decides what becomes of an
 * outcome. The signal changes under the same lock, so it is raised exactly while the queue holds
 * something.
 */
#include "outcome_inbox.h"

#include <algorithm>
#include <utility>

#include "shared_engine.h"

int OutcomeInbox::Open(std::string* why) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (open_) return 0;
  int status = signal_.Open(why);
  open_ = status == 0;
  return status;
}

std::intptr_t OutcomeInbox::Descriptor() const { return signal_.Descriptor(); }

std::uint64_t OutcomeInbox::NewTicket() {
  // The shared engine finds an exchange by its ticket.
  std::uint64_t ticket = SharedEngine::NewTag();
  std::lock_guard<std::mutex> lock(mutex_);
  live_.insert(ticket);
  return ticket;
}

void OutcomeInbox::Finish(std::uint64_t ticket, ExchangeOutcome outcome) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (live_.erase(ticket) == 0) return;  // cancelled
  ended_.push_back({ticket, std::move(outcome)});
  signal_.Raise();
}

bool OutcomeInbox::Take(FinishedExchange* finished) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_.empty()) return false;
  *finished = std::move(ended_.front());
  // With two outcomes queued, the first Take leaves the signal raised and the second lowers it.
  ended_.pop_front();
  if (ended_.empty()) signal_.Lower();
  return true;
}

bool OutcomeInbox::Cancel(std::uint64_t ticket) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (live_.erase(ticket) != 0) return true;
  auto found = std::find_if(ended_.begin(), ended_.end(),
                            [ticket](const FinishedExchange& e) { return e.ticket == ticket; });
  if (found == ended_.end()) return false;
  ended_.erase(found);
  if (ended_.empty()) signal_.Lower();
  return true;
}

std::vector<std::uint64_t> OutcomeInbox::CancelAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Copied before the clear; tickets already ended are left out.
  std::vector<std::uint64_t> live(live_.begin(), live_.end());
  live_.clear();
  ended_.clear();
  signal_.Lower();
  return live;
}
