// Many devices at once: ombrel_fleet_start hands one exchange per device
// to the process's shared engine, which the library's service thread runs;
// the outcomes wait in a queue, in the order they ended, until
// ombrel_fleet_next takes them. The queue holds one outcome per device at most.
// A bad record the pattern picks is a device too, whose outcome is queued
// at the start: its record's line, with OMBREL_ERR_DEVLIST.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api_support.h"
#include "exchange_engine.h"
#include "fleet_members.h"
#include "shared_engine.h"

// What the fleet's exchanges tell as they end; shared with their done,
// which may come after the handle is gone.
struct FleetOutcomes {
  std::mutex mutex;
  std::condition_variable ended;
  std::deque<std::pair<std::size_t, ExchangeOutcome>> outcomes;  // not yet taken
  std::size_t taken = 0;
  bool closing = false;  // ombrel_fleet_close was called
  int waiting = 0;       // threads in ombrel_fleet_next
};

struct ombrel_fleet {
  FleetPick pick;
  std::shared_ptr<SharedEngine> engine;
  std::shared_ptr<FleetOutcomes> state = std::make_shared<FleetOutcomes>();
  std::vector<std::uint64_t> tags;  // of its exchanges, for the close to end them

  ombrel_fleet() = default;
  ombrel_fleet(const ombrel_fleet&) = delete;
  ombrel_fleet& operator=(const ombrel_fleet&) = delete;
  ~ombrel_fleet() {
    if (!engine) return;
    for (std::uint64_t tag : tags) engine->Cancel(tag);  // those done are not found
  }
};

namespace {

// Queues the outcome of every bad record: nothing is sent to it.
void QueueBadRecords(ombrel_fleet* fleet) {
  const std::vector<FleetMember>& members = fleet->pick.members;
  for (std::size_t m = 0; m < members.size(); ++m) {
    if (members[m].fault.empty()) continue;
    ExchangeOutcome outcome;
    outcome.error = members[m].fault;
    fleet->state->outcomes.emplace_back(m, std::move(outcome));
  }
}

// Hands the command to every device, on the shared engine.
void StartExchanges(ombrel_fleet* fleet, const char* command, int timeoutMs) {
  std::shared_ptr<FleetOutcomes> state = fleet->state;
  const std::vector<TargetDevice>& devices = fleet->pick.devices;
  fleet->tags.reserve(devices.size());
  for (std::size_t d = 0; d < devices.size(); ++d) {
    ExchangeRequest request;
    request.device = fleet->engine->AddDevice(devices[d]);
    request.command = command;
    request.timeoutMs = timeoutMs;
    request.tag = SharedEngine::NewTag();
    request.done = [state, member = fleet->pick.memberOf[d]](const ExchangeOutcome& outcome) {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->outcomes.emplace_back(member, outcome);
      state->ended.notify_all();
    };
    fleet->tags.push_back(request.tag);
    fleet->engine->SubmitDetached(std::move(request));
  }
}

// Waits up to `waitMs` (negative: without end) for an outcome or the
// close; true when one is queued or the fleet is closing.
bool WaitForOutcome(ombrel_fleet* fleet, std::unique_lock<std::mutex>* lock, int waitMs) {
  auto ready = [fleet] { return !fleet->state->outcomes.empty() || fleet->state->closing; };
  ++fleet->state->waiting;
  bool came = true;
  if (waitMs < 0) {
    fleet->state->ended.wait(*lock, ready);
  } else {
    came = fleet->state->ended.wait_for(*lock, std::chrono::milliseconds(waitMs), ready);
  }
  // The last waiter to leave lets a close go on.
  if (--fleet->state->waiting == 0 && fleet->state->closing) fleet->state->ended.notify_all();
  return came;
}

// The next outcome, or why there is none; `*device` and `*ended` set on OMBREL_OK.
int NextOutcome(ombrel_fleet* fleet, int waitMs, std::size_t* device, ExchangeOutcome* ended) {
  std::unique_lock<std::mutex> lock(fleet->state->mutex);
  if (fleet->state->closing) return Failure(OMBREL_ERR_STOPPED, "the fleet is being closed");
  if (fleet->state->taken == fleet->pick.members.size())
    return Failure(OMBREL_ERR_DONE, "every outcome has been taken");
  if (!WaitForOutcome(fleet, &lock, waitMs))
    return Failure(OMBREL_ERR_PENDING, "no outcome within " + std::to_string(waitMs) + " ms");
  if (fleet->state->closing) return Failure(OMBREL_ERR_STOPPED, "the fleet was closed meanwhile");
  *device = fleet->state->outcomes.front().first;
  *ended = std::move(fleet->state->outcomes.front().second);
  fleet->state->outcomes.pop_front();
  ++fleet->state->taken;
  return OMBREL_OK;
}

}  // namespace

extern "C" {

int OMBREL_CALL ombrel_fleet_start(const char* devlist_path, const char* pattern, const char* command,
                       std::int32_t timeout_ms, ombrel_fleet** fleet) {
  return Guarded([&] {
    if (fleet == nullptr) return Failure(OMBREL_ERR_ARGUMENT, "no place for the handle (null)");
    *fleet = nullptr;
    if (devlist_path == nullptr || pattern == nullptr)
      return Failure(OMBREL_ERR_ARGUMENT, "no device list or pattern given (null)");
    if (int status = CheckCommand(command); status < 0) return status;
    if (int status = CheckTimeout(timeout_ms); status < 0) return status;
    auto started = std::make_unique<ombrel_fleet>();
    if (int status = PickFleet(devlist_path, pattern, true, &started->pick); status < 0)
      return status;
    std::string why;
    started->engine = SharedEngine::Hold(&why);
    if (!started->engine) return Failure(OMBREL_ERR_PORT, why);
    QueueBadRecords(started.get());
    StartExchanges(started.get(), command, timeout_ms);
    *fleet = started.release();
    return OMBREL_OK;
  });
}

std::int32_t OMBREL_CALL ombrel_fleet_size(const ombrel_fleet* fleet) {
  return fleet == nullptr ? 0 : static_cast<std::int32_t>(fleet->pick.members.size());
}

int OMBREL_CALL ombrel_fleet_device_name(const ombrel_fleet* fleet, std::int32_t index, char* name,
                                         size_t name_size) {
  return Guarded([&] {
    if (int status = CheckBuffer(name, name_size, "name"); status < 0) return status;
    CopyOut("", name, name_size);
    if (fleet == nullptr || index < 0 || index >= ombrel_fleet_size(fleet))
      return Failure(OMBREL_ERR_ARGUMENT, "no such device in the fleet");
    CopyOut(fleet->pick.members[static_cast<std::size_t>(index)].name, name, name_size);
    return OMBREL_OK;
  });
}

int OMBREL_CALL ombrel_fleet_next(ombrel_fleet* fleet, std::int32_t wait_ms,
                                  ombrel_outcome* outcome, char* payload, size_t payload_size,
                                  char* error, size_t error_size) {
  return Guarded([&] {
    if (fleet == nullptr || outcome == nullptr)
      return Failure(OMBREL_ERR_ARGUMENT, "no fleet or no place for the outcome (null)");
    *outcome = ombrel_outcome{};
    if (int status = CheckBuffer(payload, payload_size, "payload"); status < 0) return status;
    if (int status = CheckBuffer(error, error_size, "error"); status < 0) return status;
    CopyOut("", payload, payload_size);
    CopyOut("", error, error_size);
    std::size_t device = 0;
    ExchangeOutcome ended;
    if (int status = NextOutcome(fleet, wait_ms, &device, &ended); status < 0) return status;
    outcome->device = static_cast<std::int32_t>(device);
    outcome->reply = ReplyOf(ended);
    bool bad = !fleet->pick.members[device].fault.empty();
    outcome->status = bad ? OMBREL_ERR_DEVLIST : StatusOfOutcome(ended);
    CopyOut(ended.payload, payload, payload_size);
    CopyOut(ended.error, error, error_size);
    return OMBREL_OK;
  });
}

// Those waiting in ombrel_fleet_next return first; the handle goes once
// the last of them has left it.
void OMBREL_CALL ombrel_fleet_close(ombrel_fleet* fleet) {
  if (fleet == nullptr) return;
  {
    std::unique_lock<std::mutex> lock(fleet->state->mutex);
    fleet->state->closing = true;
    fleet->state->ended.notify_all();
    fleet->state->ended.wait(lock, [fleet] { return fleet->state->waiting == 0; });
  }
  delete fleet;
}

}  // extern "C"
