#include "probe_turns.h"

#include <algorithm>

TurnAdmission ProbeTurns::Add(const std::string& name, const std::string& client,
                              std::uint64_t id) {
  Device& device = devices_[name];
  std::size_t& open = device.open[client];
  if (open >= perClient_) {
    if (open == 0) device.open.erase(client);
    if (!device.busy && device.open.empty()) devices_.erase(name);
    return TurnAdmission::kFull;
  }
  ++open;
  if (!device.busy) {
    device.busy = true;
    device.busyClient = client;
    return TurnAdmission::kGoNow;
  }
  std::deque<std::uint64_t>& mine = device.waiting[client];
  if (mine.empty()) device.order.push_back(client);
  mine.push_back(id);
  queued_[id] = {name, client};
  return TurnAdmission::kQueued;
}

// One fewer open for `client`, its records gone once it has none.
void ProbeTurns::Release(Device* device, const std::string& client) {
  auto open = device->open.find(client);
  if (open != device->open.end() && --open->second == 0) device->open.erase(open);
}

std::uint64_t ProbeTurns::Done(const std::string& name) {
  auto found = devices_.find(name);
  if (found == devices_.end()) return 0;
  Device& device = found->second;
  Release(&device, device.busyClient);
  if (device.order.empty()) {
    devices_.erase(found);
    return 0;
  }
  std::string client = std::move(device.order.front());
  device.order.pop_front();
  auto mine = device.waiting.find(client);
  std::uint64_t next = mine->second.front();
  mine->second.pop_front();
  if (mine->second.empty())
    device.waiting.erase(mine);
  else
    device.order.push_back(client);  // its next waits for the others' turns
  queued_.erase(next);
  device.busyClient = std::move(client);
  return next;
}

bool ProbeTurns::Cancel(std::uint64_t id) {
  auto where = queued_.find(id);
  if (where == queued_.end()) return false;
  Device& device = devices_[where->second.device];
  const std::string& client = where->second.client;
  auto mine = device.waiting.find(client);
  mine->second.erase(std::find(mine->second.begin(), mine->second.end(), id));
  if (mine->second.empty()) {
    device.waiting.erase(mine);
    device.order.erase(std::find(device.order.begin(), device.order.end(), client));
  }
  Release(&device, client);
  queued_.erase(where);
  return true;
}
