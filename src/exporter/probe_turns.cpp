#include "probe_turns.h"

#include <algorithm>

TurnAdmission ProbeTurns::Add(const std::string& name, const std::string& client, std::uint64_t id,
                              TurnTimes times, long long nowMs) {
  Device& device = devices_[name];
  std::size_t& open = device.open[client];
  if (open >= perClient_) {
    if (open == 0) device.open.erase(client);
    Forget(name);
    return TurnAdmission::kFull;
  }
  ++open;
  // A free device goes to a probe that is due, even one left no time:
  // its exchange says so at once.
  if (device.busy == 0 && times.dueMs <= nowMs) {
    device.busy = id;
    device.busyClient = client;
    return TurnAdmission::kGoNow;
  }
  Queue(&device, name, client, id, times, nowMs);
  return TurnAdmission::kQueued;
}

// Puts `id` behind its address's other waiting probes, its address behind
// the others when it had none waiting.
void ProbeTurns::Queue(Device* device, const std::string& name, const std::string& client,
                       std::uint64_t id, TurnTimes times, long long nowMs) {
  std::deque<std::uint64_t>& mine = device->waiting[client];
  if (mine.empty()) device->order.push_back(client);
  mine.push_back(id);
  waiting_[id] = {name, client, times};
  if (times.deadlineMs != 0) deadlines_.insert({times.deadlineMs, id});
  if (times.dueMs > nowMs) dues_.insert({times.dueMs, id});
}

// Takes waiting `id` out of every record, its place freed when `release`.
void ProbeTurns::Unqueue(std::uint64_t id, bool release) {
  auto found = waiting_.find(id);
  Waiter& waiter = found->second;
  Device& device = devices_[waiter.device];
  auto mine = device.waiting.find(waiter.client);
  mine->second.erase(std::find(mine->second.begin(), mine->second.end(), id));
  if (mine->second.empty()) {
    device.waiting.erase(mine);
    device.order.erase(std::find(device.order.begin(), device.order.end(), waiter.client));
  }
  deadlines_.erase({waiter.times.deadlineMs, id});
  dues_.erase({waiter.times.dueMs, id});
  if (release) Release(&device, waiter.client);
  waiting_.erase(found);
}

// One fewer open for `client`, its records gone once it has none.
void ProbeTurns::Release(Device* device, const std::string& client) {
  auto open = device->open.find(client);
  if (open != device->open.end() && --open->second == 0) device->open.erase(open);
}

// A device with nothing open leaves no record.
void ProbeTurns::Forget(const std::string& name) {
  auto found = devices_.find(name);
  if (found != devices_.end() && found->second.busy == 0 && found->second.open.empty())
    devices_.erase(found);
}

// Sends the next probe of a free device: the first address in line with a
// probe due, its first due probe; 0 when none is due.
std::uint64_t ProbeTurns::Next(const std::string& name, long long nowMs) {
  auto found = devices_.find(name);
  if (found == devices_.end() || found->second.busy != 0) return 0;
  Device& device = found->second;
  for (const std::string& client : device.order) {
    const std::deque<std::uint64_t>& mine = device.waiting[client];
    auto due = std::find_if(mine.begin(), mine.end(), [this, nowMs](std::uint64_t id) {
      return waiting_[id].times.dueMs <= nowMs;
    });
    if (due == mine.end()) continue;
    std::uint64_t id = *due;
    std::string whose = client;
    bool more = mine.size() > 1;
    Unqueue(id, false);
    if (more) {  // its next waits for the others' turns
      device.order.erase(std::find(device.order.begin(), device.order.end(), whose));
      device.order.push_back(whose);
    }
    device.busy = id;
    device.busyClient = std::move(whose);
    return id;
  }
  return 0;
}

// Takes out the waiting probes whose deadline has come.
void ProbeTurns::Expire(long long nowMs, TurnChanges* changes) {
  while (!deadlines_.empty() && deadlines_.begin()->first <= nowMs) {
    std::uint64_t id = deadlines_.begin()->second;
    std::string name = waiting_[id].device;
    Unqueue(id, true);
    Forget(name);
    changes->expired.push_back(id);
  }
}

TurnChanges ProbeTurns::Done(const std::string& name, long long nowMs) {
  TurnChanges changes;
  auto found = devices_.find(name);
  if (found == devices_.end() || found->second.busy == 0) return changes;
  Device& device = found->second;
  device.busy = 0;
  Release(&device, device.busyClient);
  Expire(nowMs, &changes);
  if (std::uint64_t next = Next(name, nowMs)) changes.go.push_back(next);
  Forget(name);
  return changes;
}

TurnChanges ProbeTurns::Yield(const std::string& name, TurnTimes times, long long nowMs) {
  TurnChanges changes;
  auto found = devices_.find(name);
  if (found == devices_.end() || found->second.busy == 0) return changes;
  Device& device = found->second;
  std::uint64_t id = device.busy;
  device.busy = 0;
  Queue(&device, name, device.busyClient, id, times, nowMs);
  Expire(nowMs, &changes);
  if (std::uint64_t next = Next(name, nowMs)) changes.go.push_back(next);
  return changes;
}

bool ProbeTurns::Cancel(std::uint64_t id) {
  auto found = waiting_.find(id);
  if (found == waiting_.end()) return false;
  std::string name = found->second.device;
  Unqueue(id, true);
  Forget(name);
  return true;
}

TurnChanges ProbeTurns::At(long long nowMs) {
  TurnChanges changes;
  Expire(nowMs, &changes);
  while (!dues_.empty() && dues_.begin()->first <= nowMs) {
    std::uint64_t id = dues_.begin()->second;
    dues_.erase(dues_.begin());
    if (std::uint64_t next = Next(waiting_[id].device, nowMs)) changes.go.push_back(next);
  }
  return changes;
}

long long ProbeTurns::NextTimeMs() const {
  long long next = -1;
  for (const Timed* timed : {&deadlines_, &dues_})
    if (!timed->empty() && (next < 0 || timed->begin()->first < next)) next = timed->begin()->first;
  return next;
}
