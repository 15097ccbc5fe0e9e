#include "probe_handover.h"

#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "probe_turns.h"

namespace {

std::mutex Mutex;
std::unique_ptr<ProbeTurns> Turns;
std::unordered_map<std::uint64_t, ProbeRequest> Held;  // waiting for their turn
std::uint64_t NextId = 1;

// Submits `request` to the exchange. A probe that ends at once hands the
// next over from inside its own hand-over; those wait in the first call's
// queue, so that a long line of them does not nest calls.
void HandOver(ProbeRequest request) {
  thread_local std::deque<ProbeRequest>* pending = nullptr;
  if (pending != nullptr) return pending->push_back(std::move(request));
  std::deque<ProbeRequest> queue;
  queue.push_back(std::move(request));
  pending = &queue;
  while (!queue.empty()) {
    ProbeRequest next = std::move(queue.front());
    queue.pop_front();
    SubmitProbe(std::move(next));
  }
  pending = nullptr;
}

// The probe of `target` that went out is done: the next one goes.
void NextTurn(const std::string& target) {
  ProbeRequest next;
  {
    std::lock_guard<std::mutex> lock(Mutex);
    std::uint64_t id = Turns->Done(target);
    if (id == 0) return;
    auto held = Held.find(id);
    next = std::move(held->second);
    Held.erase(held);
  }
  HandOver(std::move(next));
}

// `request`, telling the turns when it is done.
ProbeRequest TakingTurns(ProbeRequest request) {
  request.done = [done = std::move(request.done), target = request.target](
                     const ProbeResult& result) {
    if (done) done(result);
    NextTurn(target);
  };
  return request;
}

}  // namespace

void StartProbeTurns(std::size_t perClient) {
  std::lock_guard<std::mutex> lock(Mutex);
  Turns = std::make_unique<ProbeTurns>(perClient);
}

std::uint64_t SubmitInTurn(const std::string& client, ProbeRequest request) {
  std::uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(Mutex);
    id = NextId++;
    switch (Turns->Add(request.target, client, id)) {
      case TurnAdmission::kFull:
        return 0;
      case TurnAdmission::kQueued:
        Held.emplace(id, TakingTurns(std::move(request)));
        return id;
      case TurnAdmission::kGoNow:
        break;
    }
  }
  HandOver(TakingTurns(std::move(request)));
  return id;
}

bool CancelWaitingProbe(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(Mutex);
  if (!Turns->Cancel(id)) return false;
  Held.erase(id);
  return true;
}

std::uint64_t ProbesWaitingTurn() {
  std::lock_guard<std::mutex> lock(Mutex);
  return Turns ? Turns->Waiting() : 0;
}
