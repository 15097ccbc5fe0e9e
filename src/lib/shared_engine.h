// The library's one exchange engine for every handle of the process (a
// device or a fleet): one transport, so that devices sharing ports (those of one
// device list) can all be open at once, and no thread of its own in the
// way of a query. Whichever thread waits for an outcome runs the engine,
// the others wait for that one; a service thread runs it only for
// exchanges nobody waits on (the event face) and to let idle reply ports
// go for the host's other programs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "exchange_engine.h"
#include "target_devices.h"

class SharedEngine {
 public:
  /// The engine the open handles share, made (its wait for replies opened,
  /// its service thread started) when none is held. Null on failure, with
  /// the reason in `why`.
  static std::shared_ptr<SharedEngine> Hold(std::string* why);
  /// An engine on `transport` (its wait for replies open) and `clock`,
  /// its service thread started; a reply port no exchange used for
  /// `idleMs` is let go (0: kept).
  SharedEngine(std::unique_ptr<ExchangeTransport> transport, EngineClock* clock, int idleMs);
  ~SharedEngine();
  SharedEngine(const SharedEngine&) = delete;
  SharedEngine& operator=(const SharedEngine&) = delete;

  /// Makes `device` one of the engine's and opens its ports, its number in
  /// `*index`. Refuses a device whose replies could not be told from an
  /// open device's (another record at its reply address), and ports that
  /// cannot be had. Returns 0, or a negative status with the reason in `why`.
  int Attach(const TargetDevice& device, std::size_t* index, std::string* why);
  /// The engine's number for `device`, its ports opened when an exchange
  /// needs them (a fleet's devices: their faults come in their outcomes).
  std::size_t AddDevice(const TargetDevice& device) { return engine_.AddDevice(device); }
  /// A tag for an exchange (ExchangeRequest::tag), never 0 and unique in the process.
  static std::uint64_t NewTag();
  /// One handle of device `index` is closed.
  void Detach(std::size_t index);
  /// Hands an exchange over that no thread will wait on: the service
  /// thread runs the engine for it unless another thread does.
  void SubmitDetached(ExchangeRequest request);
  /// Hands an exchange over and runs the engine on this thread, or waits
  /// while another thread runs it, until `ended()` holds (set by the
  /// request's done, which this thread or the running one calls).
  void SubmitAndWait(ExchangeRequest request, const std::atomic<bool>& ended);
  /// Ends the exchange of `tag` at once (ExchangeEngine::Cancel).
  void Cancel(std::uint64_t tag);
  /// Called by the done of a request handed to SubmitAndWait, after it set
  /// its flag: wakes the thread that waits for it, if it waits.
  void Ended();

 private:
  void Drive(std::unique_lock<std::mutex>* lock, const std::function<bool()>& enough);
  void TakeTransport(std::unique_lock<std::mutex>* lock);
  void HandOver();
  void NoteRun();
  void Serve();
  bool ServeOnce(std::unique_lock<std::mutex>* lock);

  struct OpenRecord {
    TargetDevice device;
    int handles = 0;
  };

  std::unique_ptr<ExchangeTransport> transport_;
  EngineClock& clock_;
  const int idleMs_;
  ExchangeEngine engine_;
  std::atomic<bool> running_{false};  // a thread runs the engine
  std::atomic<bool> yield_{false};    // the running thread should return soon
  std::mutex mutex_;
  std::condition_variable turn_;     // the engine came free, or an outcome came
  std::condition_variable service_;  // work for the service thread
  int waiters_ = 0;  // threads waiting in SubmitAndWait or TakeTransport
  int wanting_ = 0;  // threads waiting in TakeTransport
  bool portsHeld_ = false;  // reply ports may be open, idle since lastRunMs_
  long long lastRunMs_ = 0;
  bool stopping_ = false;
  std::map<std::size_t, OpenRecord> open_;  // by engine number
  std::thread service_thread_;
};
