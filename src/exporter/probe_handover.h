// The exporter's probes handed to the exchange in their turns (ProbeTurns),
// from any thread: each device's exchanges one at a time, the client
// addresses that wait for it taking turns, a series yielding the device
// between its exchanges, and a probe still waiting at its deadline
// answered then, unsent, on the exchange's alarm. A probe still waiting
// for its turn can be dropped, as when its client has gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "probe_exchange.h"
#include "probe_turns.h"

class ProbeHandover {
 public:
  /// Hands probes to `exchange` in their turns, told the time by `clock`
  /// (the exchange's), with at most `perClient` probes open for each client
  /// address and device. Takes the exchange's alarm.
  ProbeHandover(ProbeExchange* exchange, EngineClock* clock, std::size_t perClient);

  /// Hands `request` of `client` over in its turn. Returns its id, or 0 when
  /// the client has as many probes of the target open as it may: then
  /// nothing is handed over and its `done` is never called.
  std::uint64_t Submit(const std::string& client, ProbeRequest request);

  /// Drops probe `id` while it waits for a turn, a series also while one
  /// of its exchanges is out (it ends with that one): true when it was
  /// dropped, its `done` never called; false when it has ended, or gone
  /// out as a single exchange.
  bool Cancel(std::uint64_t id);

  /// Probes waiting for a turn.
  std::uint64_t Waiting();

  /// Answers every probe still waiting as the stopped exchange answers
  /// them, and every later one at once. After the exchange's Stop.
  void Stop();

 private:
  /// A probe waiting for its turn, or a series, until it ends.
  struct Held {
    std::string target;
    long long deadlineMs = 0;
    bool series = false;
    ProbeRequest first;  ///< until it goes out
    bool out = false;    ///< its first exchange has gone out
    SeriesNext next;     ///< a series' next exchange, while it waits for its turn
    bool gone = false;   ///< its client went while an exchange of it was out
  };

  /// What a change of the turns asks for, done once the lock is let go.
  struct TurnAction {
    ProbeRequest first;  ///< to hand over, or to end unsent
    SeriesNext next;     ///< a series' next exchange, to go or end
    bool go = false;     ///< else it ends unsent
  };

  void HandOver(ProbeRequest request);
  std::vector<TurnAction> Take(const TurnChanges& changes);
  void Run(std::vector<TurnAction>* actions);
  void ArmAlarm();
  void Alarm();
  void Finished(std::uint64_t id, const std::string& target, bool series);
  void Between(std::uint64_t id, long long dueMs, SeriesNext next);
  ProbeRequest TakingTurns(std::uint64_t id, ProbeRequest request, bool series);

  ProbeExchange* exchange_;
  EngineClock* clock_;
  std::mutex mutex_;
  ProbeTurns turns_;
  std::unordered_map<std::uint64_t, Held> held_;  ///< probes waiting, and series
  std::uint64_t nextId_ = 1;
  long long alarmMs_ = -1;  ///< the exchange's alarm as set last
  bool stopped_ = false;
};
