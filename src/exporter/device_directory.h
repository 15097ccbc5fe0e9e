// The exporter's device list: read on a thread of its own, never on the
// thread that serves HTTP or the one that does exchanges; parsed once and
// read again only when the file changes; looked up by name.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device_list.h"
#include "exchange_engine.h"

/// What a lookup found.
struct DeviceLookup {
  enum class End {
    kFound,     ///< `device` is the first record of the name
    kUnknown,   ///< the list names no such device
    kListFault, ///< the list cannot be used; `why` says why, in one line
    kStopping,  ///< the reader has stopped
  };
  End end = End::kStopping;
  TargetDevice device;
  std::string why;
};

/// Told of a lookup's outcome: at once on the caller's thread, or later on
/// the reader's; must not block.
using LookupDone = std::function<void(const DeviceLookup& lookup)>;

/// Where the exporter's probes look their devices up.
class DeviceFinder {
 public:
  virtual ~DeviceFinder() = default;
  /// Looks `name` up; `done` is called once, at once or later on another thread.
  virtual void Find(const std::string& name, LookupDone done) = 0;
  /// Ends every lookup still waiting with kStopping; later lookups end at once with it.
  virtual void Stop() = 0;
};

class DeviceDirectory : public DeviceFinder {
 public:
  /// Starts the reader of the list at `path`, which reads it at once.
  explicit DeviceDirectory(std::string path);
  /// Stops the reader (as Stop does) and joins it.
  ~DeviceDirectory() override;
  DeviceDirectory(const DeviceDirectory&) = delete;
  DeviceDirectory& operator=(const DeviceDirectory&) = delete;

  /// Looks `name` up: in the list as last read when the file is as it was
  /// then, else once it has been read again, or, when that takes long (a
  /// large list), from the list as read before after 200 ms. `done` is
  /// called once.
  void Find(const std::string& name, LookupDone done) override;

  /// Ends every lookup still waiting with kStopping, stops a reading under
  /// way between two chunks or records, and joins the reader; later
  /// lookups end at once with kStopping.
  void Stop() override;

 private:
  struct Snapshot;
  struct Waiting {
    std::string name;
    LookupDone done;
    long long sinceMs;  // when it began to wait, on the steady clock
  };

  void Serve();
  std::shared_ptr<const Snapshot> Read();
  DeviceLookup Look(const Snapshot& snapshot, const std::string& name) const;
  /// While a list is read again: answers the lookups that have waited
  /// kFreshListWaitMs from the list as read before.
  void AnswerOverdue();

  const std::string path_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<bool> stop_{false};
  bool stopped_ = false;
  std::shared_ptr<const Snapshot> snapshot_;
  std::vector<Waiting> waiting_;
  std::thread reader_;
};
