#include "probe_handover.h"

#include <deque>
#include <utility>

ProbeHandover::ProbeHandover(ProbeExchange* exchange, std::size_t perClient)
    : exchange_(exchange), turns_(perClient) {}

// Submits `request` to the exchange. A probe that ends at once hands the
// next over from inside its own hand-over; those wait in the first call's
// queue, so that a long line of them does not nest calls.
void ProbeHandover::HandOver(ProbeRequest request) {
  thread_local std::deque<std::pair<ProbeExchange*, ProbeRequest>>* pending = nullptr;
  if (pending != nullptr) return pending->push_back({exchange_, std::move(request)});
  std::deque<std::pair<ProbeExchange*, ProbeRequest>> queue;
  queue.emplace_back(exchange_, std::move(request));
  pending = &queue;
  while (!queue.empty()) {
    auto next = std::move(queue.front());
    queue.pop_front();
    next.first->Submit(std::move(next.second));
  }
  pending = nullptr;
}

// The probe of `target` that went out is done: the next one goes.
void ProbeHandover::NextTurn(const std::string& target) {
  ProbeRequest next;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::uint64_t id = turns_.Done(target);
    if (id == 0) return;
    auto held = held_.find(id);
    next = std::move(held->second);
    held_.erase(held);
  }
  HandOver(std::move(next));
}

// `request`, telling the turns when it is done.
ProbeRequest ProbeHandover::TakingTurns(ProbeRequest request) {
  request.done = [this, done = std::move(request.done), target = request.target](
                     const ProbeResult& result) {
    if (done) done(result);
    NextTurn(target);
  };
  return request;
}

std::uint64_t ProbeHandover::Submit(const std::string& client, ProbeRequest request) {
  std::uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    id = nextId_++;
    switch (turns_.Add(request.target, client, id)) {
      case TurnAdmission::kFull:
        return 0;
      case TurnAdmission::kQueued:
        held_.emplace(id, TakingTurns(std::move(request)));
        return id;
      case TurnAdmission::kGoNow:
        break;
    }
  }
  HandOver(TakingTurns(std::move(request)));
  return id;
}

bool ProbeHandover::Cancel(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!turns_.Cancel(id)) return false;
  held_.erase(id);
  return true;
}

std::uint64_t ProbeHandover::Waiting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return turns_.Waiting();
}
