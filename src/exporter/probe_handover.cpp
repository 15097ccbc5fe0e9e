#include "probe_handover.h"

#include <deque>
#include <utility>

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

// What the turns' `changes` ask for, with the lock held: the probes whose
// turn came go, those whose deadline came first end unsent; and the alarm
// for the next time.
std::vector<ProbeHandover::TurnAction> ProbeHandover::Take(const TurnChanges& changes) {
  std::vector<TurnAction> actions;
  for (std::uint64_t id : changes.go) {
    auto held = held_.find(id);
    if (held == held_.end()) continue;  // ended as the exchange stopped
    TurnAction action;
    action.go = true;
    if (held->second.out) {
      action.next = std::move(held->second.next);
    } else {
      action.first = TakingTurns(id, std::move(held->second.first), held->second.series);
      if (action.first.log) action.first.log->Add("its turn came");
      held->second.out = true;
      if (!held->second.series) held_.erase(held);  // out: nothing more to do with it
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
  return actions;
}

void ProbeHandover::Run(std::vector<TurnAction>* actions) {
  for (TurnAction& action : *actions) {
    if (action.next) {
      action.next(action.go ? SeriesTurn::kGo : SeriesTurn::kEnd, kNoTurnInTime);
    } else if (action.go) {
      HandOver(std::move(action.first));
    } else {
      exchange_->EndUnsent(std::move(action.first), kNoTurnInTime);
    }
  }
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
  std::vector<TurnAction> actions;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    alarmMs_ = -1;  // rung, so no longer set
    actions = Take(turns_.At(clock_->NowMs()));
  }
  Run(&actions);
}

// Probe `id` of `target`, gone out, is done: the next one goes.
void ProbeHandover::Finished(std::uint64_t id, const std::string& target, bool series) {
  std::vector<TurnAction> actions;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (series) held_.erase(id);
    actions = Take(turns_.Done(target, clock_->NowMs()));
  }
  Run(&actions);
}

// Series `id` is done with one exchange: the others waiting take their
// turns before its next, due at `dueMs`; a series whose client went is
// dropped, and one that is stopping goes on, to end at once.
void ProbeHandover::Between(std::uint64_t id, long long dueMs, SeriesNext next) {
  std::vector<TurnAction> actions;
  SeriesTurn now = SeriesTurn::kGo;  // what `next` is told at once, unless it waits
  bool waits = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto held = held_.find(id);
    if (held != held_.end() && held->second.gone) {
      now = SeriesTurn::kDrop;
      std::string target = std::move(held->second.target);
      held_.erase(held);
      actions = Take(turns_.Done(target, clock_->NowMs()));
    } else if (held != held_.end() && !stopped_) {
      waits = true;
      held->second.next = std::move(next);
      actions = Take(
          turns_.Yield(held->second.target, {dueMs, held->second.deadlineMs}, clock_->NowMs()));
    }
  }
  if (!waits) next(now, {});
  Run(&actions);
}

// `request`, gone out, telling the turns when it is done, and between a series' exchanges.
ProbeRequest ProbeHandover::TakingTurns(std::uint64_t id, ProbeRequest request, bool series) {
  request.done = [this, id, series, done = std::move(request.done),
                  target = request.target](const ProbeResult& result) {
    if (done) done(result);
    Finished(id, target, series);
  };
  if (series)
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
    if (stopped_) {
      goes = std::move(request);  // the stopped exchange answers it at once
    } else {
      long long now = clock_->NowMs();
      bool series = request.count > 0;
      TurnTimes times{now, request.deadlineMs};
      TurnAdmission admission = turns_.Add(request.target, client, id, times, now);
      if (admission == TurnAdmission::kFull) return 0;
      if (admission == TurnAdmission::kGoNow) {
        if (series) {
          Held& held = held_[id];
          held.target = request.target;
          held.deadlineMs = request.deadlineMs;
          held.series = held.out = true;
        }
        goes = TakingTurns(id, std::move(request), series);
      } else {
        if (request.log)
          request.log->Add("waiting for its turn: another probe of the device is out");
        Held& held = held_[id];
        held.target = request.target;
        held.deadlineMs = request.deadlineMs;
        held.series = series;
        held.first = std::move(request);
        ArmAlarm();
        return id;
      }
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
    if (held == held_.end()) return false;  // ended, or a single exchange gone out
    if (held->second.out && !held->second.next) {
      held->second.gone = true;  // a series ends with its exchange out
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
  Run(&actions);
}
