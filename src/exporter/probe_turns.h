// Whose probe of a device goes next, measured in time: one exchange of
// each device at a time, the client addresses that wait for it taking
// turns, each address's own probes in the order they came, and a bound on
// how many one address may have open for one device. A series takes one
// turn for each of its exchanges and yields the device between them, so
// that others' probes go while it waits for its next; a probe still
// waiting at its deadline is taken out then. A plain data structure,
// without locks, told the time by its caller, so that every order is
// tested by a table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

/// How a new probe is met.
enum class TurnAdmission {
  kGoNow,   ///< the device is free and the probe due: it goes at once
  kQueued,  ///< it waits for its turn
  kFull,    ///< its address has as many open for the device as it may
};

/// When a probe's next turn may come, and until when it may wait for it.
struct TurnTimes {
  long long dueMs = 0;  ///< it goes no earlier
  long long deadlineMs =
      0;  ///< still waiting then, it is taken out; 0: it waits as long as it takes
};

/// What a change of the turns, or the clock's reaching a time, brought.
struct TurnChanges {
  std::vector<std::uint64_t> go;       ///< gone out now, in their turn
  std::vector<std::uint64_t> expired;  ///< taken out: their deadline came before their turn
};

class ProbeTurns {
 public:
  /// `perClient`: probes one address may have open (gone out or waiting) for one device.
  explicit ProbeTurns(std::size_t perClient) : perClient_(perClient) {}

  /// Takes probe `id` (unique, not 0) of `device` from `client` at `nowMs`.
  TurnAdmission Add(const std::string& device, const std::string& client, std::uint64_t id,
                    TurnTimes times, long long nowMs);

  /// The probe of `device` that went out is done with: what goes next at `nowMs`.
  TurnChanges Done(const std::string& device, long long nowMs);

  /// The probe of `device` that went out (a series) is done with one
  /// exchange and waits for its next turn at `times`, behind the others
  /// waiting: what goes next at `nowMs`, itself included.
  TurnChanges Yield(const std::string& device, TurnTimes times, long long nowMs);

  /// Takes probe `id` out while it waits for its turn; false when it is
  /// not waiting (gone out, done, or never taken).
  bool Cancel(std::uint64_t id);

  /// The clock has reached `nowMs`: the probes due on free devices go,
  /// those whose deadline has come are taken out.
  TurnChanges At(long long nowMs);

  /// When At has something to do next; -1: never, until the turns change.
  long long NextTimeMs() const;

  /// Probes waiting for their turn, in all.
  std::size_t Waiting() const { return waiting_.size(); }

 private:
  struct Device {
    std::uint64_t busy = 0;         // the probe gone out, 0 when none
    std::string busyClient;         // whose
    std::deque<std::string> order;  // addresses with probes waiting, the next first
    std::unordered_map<std::string, std::deque<std::uint64_t>> waiting;  // by address
    std::unordered_map<std::string, std::size_t> open;                   // by address
  };
  struct Waiter {
    std::string device;
    std::string client;
    TurnTimes times;
  };
  using Timed = std::set<std::pair<long long, std::uint64_t>>;

  void Queue(Device* device, const std::string& name, const std::string& client, std::uint64_t id,
             TurnTimes times, long long nowMs);
  void Unqueue(std::uint64_t id, bool release);
  void Release(Device* device, const std::string& client);
  std::uint64_t Next(const std::string& name, long long nowMs);
  void Expire(long long nowMs, TurnChanges* changes);
  void Forget(const std::string& name);

  std::size_t perClient_;
  std::unordered_map<std::string, Device> devices_;
  std::unordered_map<std::uint64_t, Waiter> waiting_;
  Timed deadlines_;  // of the waiting probes that have one
  Timed dues_;       // of the waiting probes not due when they were queued
};
