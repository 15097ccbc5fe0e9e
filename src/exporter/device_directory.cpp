#include "device_directory.h"

#include <unordered_map>
#include <utility>

#include "device_table.h"
#include "heap_release.h"
#include "steady_clock.h"
#include "target_devices.h"

namespace {

// How long a lookup waits for a list being read again before it is
// answered from the list as read before.
constexpr long long kFreshListWaitMs = 200;
// Records read between looks at the lookups waiting.
constexpr std::size_t kRecordsBetweenLooks = 4096;
// A list's blocks (its table's text, records and index) are larger, and
// mapped on their own they go back to the system with the list.
constexpr int kOwnMappingBytes = 1 << 20;

}  // namespace

// The list as read once, looked up until the file changes: in about the
// bytes of its file (a large list's blocks go back to the system with it).
struct DeviceDirectory::Snapshot {
  DeviceListStamp stamp;
  std::string fault;  ///< why the list cannot be used; empty when it can
  DeviceTable table;
  std::unordered_map<std::string, std::string> badByName;  ///< each bad record's fault
};

DeviceDirectory::DeviceDirectory(std::string path) : path_(std::move(path)) {
  KeepLargeBlocksApart(kOwnMappingBytes);
  reader_ = std::thread([this] { Serve(); });
}

DeviceDirectory::~DeviceDirectory() { Stop(); }

void DeviceDirectory::Find(const std::string& name, LookupDone done) {
  DeviceListStamp now = LookAtDeviceList(path_);
  DeviceLookup lookup;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopped_ && (snapshot_ == nullptr || !SameDeviceList(snapshot_->stamp, now))) {
      waiting_.push_back({name, std::move(done), NowMs()});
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
  TargetDevice device;
  TableHit hit = snapshot.table.Find(name, &device);
  if (hit == TableHit::kNone) {
    lookup.end = DeviceLookup::End::kUnknown;
    return lookup;
  }
  auto bad = snapshot.badByName.find(name);
  if (hit == TableHit::kBad && bad != snapshot.badByName.end()) {
    lookup.end = DeviceLookup::End::kListFault;
    lookup.why = bad->second;
    return lookup;
  }
  // Only a short last record lacks its ports.
  if (hit != TableHit::kFound) {
    lookup.end = DeviceLookup::End::kListFault;
    lookup.why = ShortRecordText(name, path_);
    return lookup;
  }
  lookup.end = DeviceLookup::End::kFound;
  lookup.device = std::move(device);
  return lookup;
}

std::shared_ptr<const DeviceDirectory::Snapshot> DeviceDirectory::Read() {
  auto snapshot = std::make_shared<Snapshot>();
  // The look just before the reading: a change after it shows at the next look.
  snapshot->stamp = LookAtDeviceList(path_);
  std::size_t count = 0;
  DeviceList list = ReadDeviceRecords(
      path_,
      [&](DeviceEntry* entry) {
        if (++count % kRecordsBetweenLooks == 0) AnswerOverdue();
        // The first record of a name wins; a bad record costs only its own name.
        bool bad = !entry->fault.empty();
        if (snapshot->table.Add(entry->name, entry->ipAddress, PortValue(entry->rport),
                                PortValue(entry->wport), bad) &&
            bad)
          snapshot->badByName.emplace(entry->name, entry->fault);
      },
      &stop_);
  if (list.fault != DeviceListFault::kNone) {
    auto failed = std::make_shared<Snapshot>();  // the records read before the fault go
    failed->stamp = snapshot->stamp;
    failed->fault = list.error;
    return failed;
  }
  snapshot->table.Seal();
  return snapshot;
}

void DeviceDirectory::AnswerOverdue() {
  std::vector<Waiting> overdue;
  std::shared_ptr<const Snapshot> previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (snapshot_ == nullptr || stopped_) return;
    previous = snapshot_;
    long long now = NowMs();
    std::vector<Waiting> still;
    for (Waiting& one : waiting_)
      (now - one.sinceMs >= kFreshListWaitMs ? overdue : still).push_back(std::move(one));
    waiting_.swap(still);
  }
  for (Waiting& one : overdue) one.done(Look(*previous, one.name));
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
    GiveBackFreedMemory();
    for (Waiting& one : batch) one.done(stopping ? DeviceLookup{} : Look(*current, one.name));
    batch.clear();
    lock.lock();
  }
}
