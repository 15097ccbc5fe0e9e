// The exporter's probes handed to the exchange in their turns: each
// device's probes one at a time, the client addresses that wait for it
// taking turns (ProbeTurns), from any thread. A probe still waiting for its
// turn can be dropped, as when its client has gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "probe_exchange.h"
#include "probe_turns.h"

class ProbeHandover {
 public:
  /// Hands probes to `exchange` in their turns, with at most `perClient`
  /// probes open for each client address and device.
  ProbeHandover(ProbeExchange* exchange, std::size_t perClient);

  /// Hands `request` of `client` over in its turn. Returns its id, or 0 when
  /// the client has as many probes of the target open as it may: then
  /// nothing is handed over and its `done` is never called.
  std::uint64_t Submit(const std::string& client, ProbeRequest request);

  /// Drops probe `id` while it waits for its turn: true when it was
  /// dropped, its `done` never called; false when it has gone out or ended.
  bool Cancel(std::uint64_t id);

  /// Probes waiting for their turn.
  std::uint64_t Waiting();

 private:
  void HandOver(ProbeRequest request);
  void NextTurn(const std::string& target);
  ProbeRequest TakingTurns(ProbeRequest request);

  ProbeExchange* exchange_;
  std::mutex mutex_;
  ProbeTurns turns_;
  std::unordered_map<std::uint64_t, ProbeRequest> held_;  ///< waiting for their turn
  std::uint64_t nextId_ = 1;
};
