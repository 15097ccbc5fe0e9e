// A probe's own log, for /probe?debug=true, as the blackbox exporter gives
// one: its device looked up, its turn, each frame sent, what the engine
// judged of the datagrams while it waited, and how it ended; and the
// lines the engine tells of a device handed to the log of the probe whose
// exchange the device is in.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "exchange_engine.h"

class ProbeLog {
 public:
  /// The lines most kept; those past it are counted.
  static constexpr std::size_t kMostLines = 2000;

  /// Times its lines on `clock`, from `sinceUs` (the probe's arrival).
  ProbeLog(EngineClock* clock, long long sinceUs) : clock_(clock), sinceUs_(sinceUs) {}

  /// Adds `line` at the clock's time now. Any thread.
  void Add(const std::string& line);
  /// Adds `line` at `atUs` on the clock, among the lines in their order of time.
  void AddAt(long long atUs, const std::string& line);

  /// The clock's time now, in µs.
  long long NowUs() const { return clock_->NowUs(); }

  /// The lines so far, each "+SECONDS LINE" on a line of its own.
  std::string Text() const;

 private:
  EngineClock* clock_;
  long long sinceUs_;
  mutable std::mutex mutex_;
  std::vector<std::pair<long long, std::string>> lines_;  // by time, in µs
  std::size_t leftOut_ = 0;
};

/// The logs of the probes whose exchanges are out, by the engine's number of their device.
class ProbeLogs {
 public:
  /// The device's lines go to `log` until Unwatch.
  void Watch(std::size_t device, std::shared_ptr<ProbeLog> log);
  void Unwatch(std::size_t device);
  /// Hands the engine's `line` about `device` (-1: none) to the log
  /// watching it, if any; at no cost while none is watched.
  void Tell(int device, const std::string& line);

 private:
  std::atomic<int> watched_{0};
  std::mutex mutex_;
  std::unordered_map<std::size_t, std::shared_ptr<ProbeLog>> logs_;
};

/// The log's lines of one exchange that ended as `outcome`: the frame
/// sent for `command`, byte for byte, and the reply or why none came.
void LogExchange(ProbeLog* log, const std::string& command, const ExchangeOutcome& outcome);
