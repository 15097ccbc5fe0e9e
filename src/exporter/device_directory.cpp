#include "device_directory.h"

#include <utility>

#include "target_devices.h"

// The list as read once, looked up until the file changes.
struct DeviceDirectory::Snapshot {
  DeviceListStamp stamp;
  std::string fault;  ///< why the list cannot be used; empty when it can
  std::unordered_map<std::string, TargetDevice> byName;
  std::unordered_map<std::string, std::string> badByName;  ///< each bad record's fault
};

DeviceDirectory::DeviceDirectory(std::string path) : path_(std::move(path)) {
  reader_ = std::thread([this] { Serve(); });
}

DeviceDirectory::~DeviceDirectory() { Stop(); }

void DeviceDirectory::Find(const std::string& name, LookupDone done) {
  DeviceListStamp now = LookAtDeviceList(path_);
  DeviceLookup lookup;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopped_ && (snapshot_ == nullptr || !SameDeviceList(snapshot_->stamp, now))) {
      waiting_.push_back({name, std::move(done)});
      wake_.notify_one();
      return;
    }
    if (!stopped_) lookup = Look(*snapshot_, name);
  }
  done(lookup);
}

void DeviceDirectory::Stop() {
  std::vector<Waiting> waiting;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    stop_ = true;
    waiting.swap(waiting_);
    wake_.notify_one();
  }
  if (reader_.joinable()) reader_.join();
  DeviceLookup stopping;
  for (Waiting& one : waiting) one.done(stopping);
}

DeviceLookup DeviceDirectory::Look(const Snapshot& snapshot, const std::string& name) const {
  DeviceLookup lookup;
  if (!snapshot.fault.empty()) {
    lookup.end = DeviceLookup::End::kListFault;
    lookup.why = snapshot.fault;
    return lookup;
  }
  auto found = snapshot.byName.find(name);
  if (found == snapshot.byName.end()) {
    lookup.end = DeviceLookup::End::kUnknown;
    return lookup;
  }
  auto bad = snapshot.badByName.find(name);
  if (bad != snapshot.badByName.end()) {
    lookup.end = DeviceLookup::End::kListFault;
    lookup.why = bad->second;
    return lookup;
  }
  // Only a short last record lacks its ports.
  if (found->second.wport == 0) {
    lookup.end = DeviceLookup::End::kListFault;
    lookup.why = ShortRecordText(name, path_);
    return lookup;
  }
  lookup.end = DeviceLookup::End::kFound;
  lookup.device = found->second;
  return lookup;
}

std::shared_ptr<const DeviceDirectory::Snapshot> DeviceDirectory::Read() {
  auto snapshot = std::make_shared<Snapshot>();
  // The look just before the reading: a change after it shows at the next look.
  snapshot->stamp = LookAtDeviceList(path_);
  DeviceList list = ReadDeviceList(path_, &stop_);
  if (list.fault != DeviceListFault::kNone) {
    snapshot->fault = list.error;
    return snapshot;
  }
  snapshot->byName.reserve(list.entries.size());
  for (DeviceEntry& entry : list.entries) {
    if (stop_) break;
    auto [slot, added] = snapshot->byName.try_emplace(entry.name);
    if (!added) continue;  // the first record of a name wins
    // A bad record costs only its own name.
    if (!entry.fault.empty()) snapshot->badByName.emplace(entry.name, entry.fault);
    slot->second = MakeTargetDevice(entry.name, entry.ipAddress, PortValue(entry.rport),
                                    PortValue(entry.wport));
  }
  return snapshot;
}

void DeviceDirectory::Serve() {
  std::unique_lock<std::mutex> lock(mutex_);
  bool first = true;  // the list is read once at the start, before any lookup asks
  for (;;) {
    wake_.wait(lock, [&] { return stopped_ || first || !waiting_.empty(); });
    if (stopped_) return;
    first = false;
    lock.unlock();
    std::shared_ptr<const Snapshot> current = Read();
    lock.lock();
    std::shared_ptr<const Snapshot> old = std::exchange(snapshot_, current);
    std::vector<Waiting> batch;
    batch.swap(waiting_);
    bool stopping = stopped_;
    lock.unlock();
    old.reset();  // a big list is freed here, holding no one up
    for (Waiting& one : batch) one.done(stopping ? DeviceLookup{} : Look(*current, one.name));
    batch.clear();
    lock.lock();
  }
}
