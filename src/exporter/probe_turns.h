// Whose probe of a device goes next: one probe of each device at a time,
// the client addresses that wait for it taking turns, each address's own
// probes in the order they came, and a bound on how many one address may
// have open for one device. A plain data structure, without locks or
// clocks, so that every order is tested by a table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

/// How a new probe is met.
enum class TurnAdmission {
  kGoNow,   ///< the device is free: it goes at once
  kQueued,  ///< it waits for its turn
  kFull,    ///< its address has as many open for the device as it may
};

class ProbeTurns {
 public:
  /// `perClient`: probes one address may have open (gone out or waiting) for one device.
  explicit ProbeTurns(std::size_t perClient) : perClient_(perClient) {}

  /// Takes probe `id` (unique, not 0) of `device` from `client`.
  TurnAdmission Add(const std::string& device, const std::string& client, std::uint64_t id);

  /// The probe of `device` that went out is done: the id of the next to
  /// go, now gone out in its turn, or 0 when none waits.
  std::uint64_t Done(const std::string& device);

  /// Takes probe `id` out while it waits for its turn; false when it is
  /// not waiting (gone out, done, or never taken).
  bool Cancel(std::uint64_t id);

  /// Probes waiting for their turn, in all.
  std::size_t Waiting() const { return queued_.size(); }

 private:
  struct Device {
    bool busy = false;              // a probe of it has gone out
    std::string busyClient;         // whose
    std::deque<std::string> order;  // addresses with probes waiting, the next first
    std::unordered_map<std::string, std::deque<std::uint64_t>> waiting;  // by address
    std::unordered_map<std::string, std::size_t> open;                   // by address
  };
  struct Where {
    std::string device;
    std::string client;
  };

  void Release(Device* device, const std::string& client);

  std::size_t perClient_;
  std::unordered_map<std::string, Device> devices_;
  std::unordered_map<std::uint64_t, Where> queued_;
};
