#include "shared_engine.h"

#include <chrono>
#include <utility>

#include "target_ports.h"
#include "udp_transport.h"

namespace {

// The engine the open handles hold; a new one once the last has let go.
std::mutex heldMutex;
std::weak_ptr<SharedEngine> held;

}  // namespace

SharedEngine::SharedEngine(std::unique_ptr<ExchangeTransport> transport, EngineClock* clock,
                           int idleMs)
    : transport_(std::move(transport)),
      clock_(*clock),
      idleMs_(idleMs),
      engine_(transport_.get(), clock, EngineSettings{kDefaultReplyTimeoutMs, 0, 0, idleMs},
              nullptr) {
  service_thread_ = std::thread([this] { Serve(); });
}

std::shared_ptr<SharedEngine> SharedEngine::Hold(std::string* why) {
  std::lock_guard<std::mutex> lock(heldMutex);
  if (std::shared_ptr<SharedEngine> engine = held.lock()) return engine;
  auto transport = std::make_unique<UdpTransport>();
  if (OpenReplyWait(transport.get(), why) < 0) return nullptr;
  auto engine =
      std::make_shared<SharedEngine>(std::move(transport), &SystemClock(), kSharedPortIdleMs);
  held = engine;
  return engine;
}

std::uint64_t SharedEngine::NewTag() {
  static std::atomic<std::uint64_t> lastTag{0};
  return ++lastTag;
}

SharedEngine::~SharedEngine() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    yield_ = true;
    transport_->Wake();
    service_.notify_all();
  }
  if (service_thread_.joinable()) service_thread_.join();
}

int SharedEngine::Attach(const TargetDevice& device, std::size_t* index, std::string* why) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (const auto& [number, record] : open_) {
    const TargetDevice& other = record.device;
    if (other.addressKnown && device.addressKnown && other.ip == device.ip &&
        other.wport == device.wport && !SameRecord(other, device)) {
      *why = ReplyClashText(other, device);
      return -1;
    }
  }
  // The transport is the running thread's: taken from it for the opening.
  TakeTransport(&lock);
  lock.unlock();
  int status = OpenTargetPorts(transport_.get(), {device}, why);
  std::size_t number = status < 0 ? 0 : engine_.AddDevice(device);
  lock.lock();
  running_ = false;
  NoteRun();
  HandOver();
  if (status < 0) return status;
  OpenRecord& record = open_[number];
  record.device = device;
  ++record.handles;
  *index = number;
  return 0;
}

void SharedEngine::Detach(std::size_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = open_.find(index);
  if (found != open_.end() && --found->second.handles == 0) open_.erase(found);
}

// Waits until no thread runs the engine and takes it, the running one
// asked to return between its turns.
void SharedEngine::TakeTransport(std::unique_lock<std::mutex>* lock) {
  ++wanting_;
  ++waiters_;
  while (running_) {
    yield_ = true;
    transport_->Wake();
    turn_.wait(*lock);
  }
  --waiters_;
  --wanting_;
  yield_ = wanting_ > 0 || stopping_;
  running_ = true;
}

void SharedEngine::SubmitDetached(ExchangeRequest request) {
  std::lock_guard<std::mutex> lock(mutex_);
  engine_.Submit(std::move(request));
  if (!running_) service_.notify_one();
}

void SharedEngine::SubmitAndWait(ExchangeRequest request, const std::atomic<bool>& ended) {
  std::unique_lock<std::mutex> lock(mutex_);
  engine_.Submit(std::move(request));
  while (!ended) {
    if (running_ || wanting_ > 0) {
      ++waiters_;
      turn_.wait(lock);
      --waiters_;
      continue;
    }
    Drive(&lock, [&ended, this] { return ended.load() || yield_.load(); });
  }
}

void SharedEngine::Cancel(std::uint64_t tag) {
  std::lock_guard<std::mutex> lock(mutex_);
  engine_.Cancel(tag);
  if (!running_) service_.notify_one();
}

void SharedEngine::Ended() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (waiters_ > 0) turn_.notify_all();
}

// Runs the engine on this thread until `enough`, unless another thread runs it.
void SharedEngine::Drive(std::unique_lock<std::mutex>* lock, const std::function<bool()>& enough) {
  if (running_) return;
  running_ = true;
  lock->unlock();
  engine_.RunUntil(enough);
  lock->lock();
  running_ = false;
  NoteRun();
  HandOver();
}

// A run is over: the reply ports it used go once idle for long enough.
void SharedEngine::NoteRun() {
  lastRunMs_ = clock_.NowMs();
  if (portsHeld_ || idleMs_ <= 0) return;
  portsHeld_ = true;
  service_.notify_one();  // its wait gains an end
}

// The engine came free: to a thread that waits for it, else to the
// service thread when exchanges are left. Rings nothing when nobody waits.
void SharedEngine::HandOver() {
  if (waiters_ > 0) {
    turn_.notify_all();
  } else if (engine_.Waiting() > 0 || stopping_) {
    service_.notify_one();
  }
}

void SharedEngine::Serve() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (ServeOnce(&lock)) continue;
    if (!portsHeld_) {
      service_.wait(lock);
      continue;
    }
    // While another thread runs the engine, the idle time is looked at again later.
    long long dueMs = running_ || waiters_ > 0 ? clock_.NowMs() + idleMs_
                                               : lastRunMs_ + idleMs_;
    service_.wait_until(lock, std::chrono::steady_clock::now() +
                                  std::chrono::milliseconds(dueMs - clock_.NowMs()));
  }
}

// One run of the service thread, when one is due: the exchanges that no
// thread waits on, or the idle reply ports let go. False when none is due.
bool SharedEngine::ServeOnce(std::unique_lock<std::mutex>* lock) {
  if (running_ || waiters_ > 0) return false;
  bool work = engine_.Waiting() > 0;
  bool idle = !work && portsHeld_ && clock_.NowMs() >= lastRunMs_ + idleMs_;
  if (!work && !idle) return false;
  running_ = true;
  lock->unlock();
  if (work) {
    engine_.RunUntil([this] { return yield_.load(); });
  } else {
    engine_.Run();  // nothing to do: it lets every idle port go
  }
  lock->lock();
  running_ = false;
  if (work) lastRunMs_ = clock_.NowMs();
  portsHeld_ = work && idleMs_ > 0;
  if (waiters_ > 0) turn_.notify_all();
  return true;
}
