#include "outcome_inbox.h"

#include <algorithm>
#include <utility>

int OutcomeInbox::Open(std::string* why) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (open_) return 0;
  int status = signal_.Open(why);
  open_ = status == 0;
  return status;
}

std::intptr_t OutcomeInbox::Descriptor() const { return signal_.Descriptor(); }

std::uint64_t OutcomeInbox::NewTicket() {
  std::lock_guard<std::mutex> lock(mutex_);
  live_.insert(++lastTicket_);
  return lastTicket_;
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

std::size_t OutcomeInbox::Count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return live_.size() + ended_.size();
}
