#include "probe_handover.h"

#include <deque>
#include <utility>
#include <vector>

namespace {

// What a change of the turns asks for, done once the lock is let go.
struct TurnAction {
  ProbeRequest first;  // to hand over, or to end unsent
  SeriesNext next;     // a series' next exchange, to go or end
  bool go = false;     // else it ends unsent
};

void RunActions(std::vector<TurnAction>* actions, ProbeExchange* exchange,
                const std::function<void(ProbeRequest)>& handOver) {
  for (TurnAction& action : *actions) {
    if (action.next) {
      action.next(action.go ? SeriesTurn::kGo : SeriesTurn::kEnd, kNoTurnInTime);
    } else if (action.go) {
      handOver(std::move(action.first));
    } else {
      exchange->EndUnsent(std::move(action.first), kNoTurnInTime);
    }
  }
}

}  // namespace

ProbeHandover::ProbeHandover(ProbeExchange* exchange, EngineClock* clock, std::size_t perClient)
    : exchange_(exchange), clock_(clock), turns_(perClient) {
  exchange_->OnAlarm([this] { Alarm(); });
}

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

// Does what the turns' `changes` ask for: the probes whose turn came go,
// those whose deadline came first end unsent; with the lock taken here.
void ProbeHandover::Apply(TurnChanges changes) {
  std::vector<TurnAction> actions;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::uint64_t id : changes.go) {
      auto held = held_.find(id);
      if (held == held_.end()) continue;  // ended as the exchange stopped
      TurnAction action;
      action.go = true;
      if (held->second.out) {
        action.next = std::move(held->second.next);
      } else {
        held->second.out = true;
        action.first = std::move(held->second.first);
      }
      actions.push_back(std::move(action));
    }
    for (std::uint64_t id : changes.expired) {
      auto held = held_.find(id);
      if (held == held_.end()) continue;
      TurnAction action;
      action.next = std::move(held->second.next);
      action.first = std::move(held->second.first);
      held_.erase(held);
      actions.push_back(std::move(action));
    }
    ArmAlarm();
  }
  RunActions(&actions, exchange_, [this](ProbeRequest request) { HandOver(std::move(request)); });
}

// Sets the exchange's alarm for the turns' next time; with the lock held.
void ProbeHandover::ArmAlarm() {
  long long next = turns_.NextTimeMs();
  if (next == alarmMs_) return;
  alarmMs_ = next;
  exchange_->SetAlarm(next);
}

// The alarm rang: deadlines and due times have come.
void ProbeHandover::Alarm() {
  TurnChanges changes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    alarmMs_ = -1;  // rung, so no longer set
    changes = turns_.At(clock_->NowMs());
  }
  Apply(std::move(changes));
}

// Probe `id` of `target` is done: when it had gone out, the next one goes
// (one that ended without its turn, or as the exchange stopped, had the device of none).
void ProbeHandover::Finished(std::uint64_t id, const std::string& target) {
  TurnChanges changes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto held = held_.find(id);
    if (held == held_.end()) return;
    bool out = held->second.out;
    held_.erase(held);
    if (!out) return;
    changes = turns_.Done(target, clock_->NowMs());
  }
  Apply(std::move(changes));
}

// Series `id` is done with one exchange: the others waiting take their
// turns before its next, due at `dueMs`; a series whose client went is dropped.
void ProbeHandover::Between(std::uint64_t id, long long dueMs, SeriesNext next) {
  TurnChanges changes;
  SeriesTurn now = SeriesTurn::kDrop;  // what `next` is told at once, unless it waits
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto held = held_.find(id);
    if (held != held_.end() && !held->second.gone && !stopped_) {
      held->second.next = std::move(next);
      changes = turns_.Yield(held->second.target, {dueMs, held->second.deadlineMs},
                             clock_->NowMs());
    } else if (held != held_.end()) {
      // Stopping, the stopped exchange ends the rest at once.
      if (stopped_) now = SeriesTurn::kGo;
      changes = turns_.Done(held->second.target, clock_->NowMs());
      held_.erase(held);
    }
  }
  if (next) next(now, {});
  Apply(std::move(changes));
}

// `request`, telling the turns when it is done, and between a series' exchanges.
ProbeRequest ProbeHandover::TakingTurns(std::uint64_t id, ProbeRequest request) {
  request.done = [this, id, done = std::move(request.done), target = request.target](
                     const ProbeResult& result) {
    if (done) done(result);
    Finished(id, target);
  };
  if (request.count > 0)
    request.between = [this, id](long long dueMs, SeriesNext next) {
      Between(id, dueMs, std::move(next));
    };
  return request;
}

std::uint64_t ProbeHandover::Submit(const std::string& client, ProbeRequest request) {
  std::uint64_t id = 0;
  ProbeRequest goes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    id = nextId_++;
    if (!stopped_) {
      long long now = clock_->NowMs();
      TurnTimes times{now, request.deadlineMs};
      TurnAdmission admission = turns_.Add(request.target, client, id, times, now);
      if (admission == TurnAdmission::kFull) return 0;
      Held& held = held_[id];
      held.target = request.target;
      held.deadlineMs = request.deadlineMs;
      held.series = request.count > 0;
      held.first = TakingTurns(id, std::move(request));
      if (admission == TurnAdmission::kQueued) {
        ArmAlarm();
        return id;
      }
      held.out = true;
      goes = std::move(held.first);
    } else {
      goes = std::move(request);  // the stopped exchange answers it at once
    }
  }
  HandOver(std::move(goes));
  return id;
}

bool ProbeHandover::Cancel(std::uint64_t id) {
  SeriesNext dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto held = held_.find(id);
    if (held == held_.end()) return false;
    if (held->second.out && !held->second.next) {
      // Gone out: a single exchange ends as it will; a series ends with it.
      if (!held->second.series) return false;
      held->second.gone = true;
      return true;
    }
    turns_.Cancel(id);
    dropped = std::move(held->second.next);
    held_.erase(held);
    ArmAlarm();
  }
  if (dropped) dropped(SeriesTurn::kDrop, {});
  return true;
}

std::uint64_t ProbeHandover::Waiting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return turns_.Waiting();
}

void ProbeHandover::Stop() {
  std::vector<TurnAction> actions;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    for (auto held = held_.begin(); held != held_.end();) {
      if (held->second.out && !held->second.next) {
        ++held;
        continue;
      }
      TurnAction action;
      action.go = true;
      action.next = std::move(held->second.next);
      action.first = std::move(held->second.first);
      actions.push_back(std::move(action));
      held = held_.erase(held);
    }
  }
  RunActions(&actions, exchange_, [this](ProbeRequest request) { HandOver(std::move(request)); });
}
