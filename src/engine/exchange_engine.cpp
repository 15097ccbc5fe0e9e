#include "exchange_engine.h"

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <queue>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "frame_protocol.h"
#include "index_table.h"
#include "link_text.h"
#include "packed_ledger.h"
#include "printf_format.h"
#include "reply_window.h"
#include "steady_clock.h"
#include "target_ports.h"
#include "udp_channel.h"

namespace {

// Frames sent before the receive queues are read again.
constexpr int kSendsBetweenReads = 64;
// Datagrams taken in one read pass, so that a flood cannot hold the engine.
constexpr int kTakesPerPass = 1 << 16;
// Datagrams taken between reads of the clock: their times are those of the
// read before them, a few microseconds late at most.
constexpr int kTakesBetweenClockReads = 64;

constexpr char kStopping[] = "stopping";
constexpr char kCancelled[] = "cancelled";

std::uint64_t RecordHash(const TargetDevice& device) {
  std::uint64_t hash = std::hash<std::string>()(device.name);
  hash = hash * 1000003 ^ std::hash<std::string>()(device.Address());
  std::uint64_t ports = static_cast<std::uint64_t>(device.rport) << 16 |
                        static_cast<std::uint64_t>(device.wport);
  return hash * 1000003 ^ ports;
}

class RealClock : public EngineClock {
 public:
  long long NowMs() override { return ::NowMs(); }
  long long NowUs() override { return ::NowUs(); }
  long long UnixMs() override { return UnixTimeMs(); }
};

}  // namespace

EngineClock& SystemClock() {
  static RealClock clock;
  return clock;
}

// The engine's clocks as its thread reads them: once a turn of its loop
// and once every few frames or datagrams, not once a frame, since a read
// costs as much as the work on a frame. The steady clock in microseconds
// gives the milliseconds too.
class TurnClock {
 public:
  explicit TurnClock(EngineClock* clock) : clock_(*clock) { Read(); }
  /// Reads the clocks afresh.
  void Read() {
    us_ = clock_.NowUs();
    unixRead_ = false;
  }
  /// The steady clock in ms, as last read.
  long long NowMs() const { return us_ / 1000; }
  /// The steady clock in µs, as last read.
  long long NowUs() const { return us_; }
  /// Unix time in ms, read once after each Read, when first asked for.
  long long UnixMs() {
    if (!unixRead_) unixMs_ = clock_.UnixMs();
    unixRead_ = true;
    return unixMs_;
  }

 private:
  EngineClock& clock_;
  long long us_ = 0;
  long long unixMs_ = 0;
  bool unixRead_ = false;
};

// A first-in first-out queue that costs one pointer while empty: a
// std::deque takes a block of its own even then, a vector three words, and
// a fleet has a queue per device, nearly always empty.
template <typename T>
class SmallQueue {
 public:
  bool empty() const { return !items_; }
  std::size_t size() const { return items_ ? items_->list.size() - items_->head : 0; }
  T& front() { return items_->list[items_->head]; }
  void push_back(T item) {
    if (!items_) items_ = std::make_unique<Items>();
    items_->list.push_back(std::move(item));
  }
  void pop_front() {
    if (++items_->head < items_->list.size()) return;
    clear();
  }
  T* begin() { return items_ ? items_->list.data() + items_->head : nullptr; }
  T* end() { return items_ ? items_->list.data() + items_->list.size() : nullptr; }
  void erase(T* at) {
    items_->list.erase(items_->list.begin() + (at - items_->list.data()));
    if (items_->head == items_->list.size()) clear();
  }
  void clear() { items_.reset(); }  // its room too

 private:
  struct Items {
    std::vector<T> list;
    std::size_t head = 0;
  };
  std::unique_ptr<Items> items_;
};

// Where one device's current exchange stands.
enum class Phase : unsigned char {
  kIdle,        // none begun
  kStarting,    // begun, its first frame waits for room, rate or a free letter
  kLetterWait,  // every letter owed: waits for one to come free
  kInFlight,    // a frame is out and awaited
  kResendDue,   // timed out, its retry waits for room and rate
};

// The engine's numbers for its devices (as AddDevice gives them), for the
// lanes they share, for the local ports their replies come to and for the
// exchanges under way: each indexes its own vector. 32 bits: a fleet has
// a million, and a device list holds a few million records at most.
using DeviceIndex = std::uint32_t;
using LaneIndex = std::uint32_t;
using ReceiverIndex = std::uint32_t;
using ExchangeIndex = std::uint32_t;
/// No device: a lane no exchange has, a line that concerns no one device.
constexpr DeviceIndex kNoDevice = UINT32_MAX;
/// No exchange under way at a device.
constexpr ExchangeIndex kNoExchange = UINT32_MAX;

// Devices that share an address and reply port: their replies cannot be
// told apart, so they share letters and take turns.
struct Lane {
  // Its letters: in full while an exchange has the lane or a datagram is
  // judged on it, packed while it rests, as a fleet's lanes nearly always do.
  std::unique_ptr<LetterLedger> ledger;
  PackedLedger packed;
  DeviceIndex busy = kNoDevice;  // the device whose exchange has the lane
  DeviceIndex last = kNoDevice;  // the device that had it last, told of replies that come between
  ReceiverIndex receiver = 0;    // its reply port
  DeviceIndex first = 0;         // its first device, by which its letters are loaded and saved
  std::uint32_t ip = 0;          // the address its replies come from, when known
  bool loaded = false;  // its letters were loaded since its reply port was last opened
};

// One local port replies come to, as the engine keeps it.
struct Receiver {
  int recent = 0;  // frames sent within the reply window, not yet answered
  int room = 0;    // replies its queue holds; asked once the port is open
  int busyLanes = 0;  // lanes on it with an exchange under way
  RoundTrips trips;   // of its devices' replies, for a device not yet measured
  std::uint32_t idleSerial = 0;  // tells the latest idle timer from older ones
  int wport = 0;  // the port
};

struct Pending {
  ExchangeRequest request;
  std::uint32_t serial = 0;
  long long handedOverUs = 0;  // on the engine's clock
};

// Requests whose reply port another program held when their turn came,
// in order: tried again until it is free or their deadlines pass. Rare:
// kept apart from the device's state, which a fleet has a million of.
struct PortWaiting {
  std::vector<Pending> requests;
  long long timerMs = 0;  // a timer is set then to try the ports again
};

// One exchange under way at a device, from its turn to its end. Kept
// apart from the device's state: a fleet has a million devices and only
// as many exchanges under way as frames can be out at once.
struct Exchange {
  Pending current;
  long long firstSentUs = 0;  // its first frame, on the engine's clock
  long long letterByMs = 0;   // a free letter must come by then
  ReplyWait wait;  // the reply held and the replies dropped, for this exchange's lines
  std::unique_ptr<std::string> held;  // a reply with another letter, kept while the wait goes on
  int retriesLeft = 0;
  int framesOut = 0;
  char letter = 0;
};

// What a device seldom has, kept apart from its state: a fleet has a
// million devices, and nearly none of them ever has any of it.
struct DeviceRare {
  std::unique_ptr<PortWaiting> portWait;  // while its reply port is waited for
  // Replies dropped while no exchange was under way, told at the end of the next.
  std::unique_ptr<ReplyWait> idleWait;
  long long dueTimerMs = 0;  // a timer is set then for the queue's first request to begin
};

// Its fields in an order that leaves no gaps: a fleet has a million.
struct DeviceState {
  const TargetDevice* target = nullptr;
  SmallQueue<Pending> queue;  // not begun, in order
  std::unique_ptr<DeviceRare> rare;  // none while it has none of it
  LaneIndex lane = 0;
  ExchangeIndex exchange = kNoExchange;  // the one under way
  unsigned serial = 0;                   // tells this phase's timers from older ones
  std::uint32_t recentFrames = 0;   // sent within the reply window, not yet answered
  std::uint32_t releasedEarly = 0;  // of those, released by a reply before their window ended
  RoundTrips trips;                 // of its replies to a first frame
  Phase phase = Phase::kIdle;
  bool portsOpen = false;
};

// kIdle's `device` is a reply port's index, its serial the port's idle
// serial; kAlarm's serial the alarm's.
enum class TimerKind { kFrame, kLetter, kDeadline, kQueued, kDue, kIdle, kPorts, kAlarm };

// How long to wait before trying a reply port that another program holds again.
constexpr long long kPortRetryMs = 20;

// Serials and orders are 32 bits, as a fleet has a timer for each frame
// out: a serial is used again only after 2^32 more, long after any timer
// that has it has fired, and two orders are compared by their difference,
// right for any two timers set fewer than 2^31 timers apart.
struct Timer {
  long long atMs;
  std::uint32_t device;  // a DeviceIndex, or a ReceiverIndex for kIdle
  TimerKind kind;
  std::uint32_t serial;     // the device's phase serial, or a queued request's
  std::uint32_t order = 0;  // timers due at once fire in the order they were set
  bool operator>(const Timer& other) const {
    return atMs != other.atMs ? atMs > other.atMs
                              : static_cast<std::int32_t>(order - other.order) > 0;
  }
};
static_assert(sizeof(Timer) == 24, "a fleet has a timer for each frame out");

// Timers in the order they fall due. Those set in that order already (a
// frame's wait, when every wait is as long, as in a fleet) go to a FIFO at
// no cost; the others to a heap.
class TimerQueue {
 public:
  bool empty() const { return inOrder_.empty() && heap_.empty(); }
  void push(const Timer& timer) {
    if (inOrder_.empty() || !(inOrder_.back() > timer)) {
      inOrder_.push_back(timer);
    } else {
      heap_.push(timer);
    }
  }
  const Timer& top() const { return FromHeap() ? heap_.top() : inOrder_.front(); }
  void pop() {
    if (FromHeap()) {
      heap_.pop();
    } else {
      inOrder_.pop_front();
    }
  }

 private:
  bool FromHeap() const {
    return inOrder_.empty() || (!heap_.empty() && inOrder_.front() > heap_.top());
  }
  std::deque<Timer> inOrder_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> heap_;
};

// A frame whose reply can still arrive with the others, until `untilMs`:
// its reply window, which ends sooner the faster its device answers. A
// reply that comes later (a slow device or network) comes no faster than
// its frame left, and frames leave no faster than the queues' room per
// window, so it fits beside the others; a silent device stops holding
// room after one window instead of for its whole timeout.
struct RecentFrame {
  DeviceIndex device;
  long long untilMs;
  bool operator>(const RecentFrame& other) const { return untilMs > other.untilMs; }
};

class EngineCore {
 public:
  EngineCore(ExchangeTransport* transport, EngineClock* clock, EngineSettings settings,
             EngineNotice notice)
      : transport_(*transport),
        submitClock_(*clock),
        now_(clock),
        settings_(settings),
        notice_(std::move(notice)) {}

  std::size_t AddDevice(const TargetDevice& device) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::uint64_t hash = RecordHash(device);
    auto [first, last] = deviceIds_.equal_range(hash);
    for (auto it = first; it != last; ++it)
      if (SameRecord(*it->second.second, device)) return it->second.first;
    copies_.push_back(device);
    deviceIds_.emplace(hash, std::make_pair(added_, &copies_.back()));
    arriving_.push_back({&copies_.back(), 1});
    return added_++;
  }

  std::size_t AddKeptDevices(const TargetDevice* first, std::size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count > 0) arriving_.push_back({first, count});
    std::size_t number = added_;
    added_ += count;
    return number;
  }

  void Submit(ExchangeRequest request) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!stopped_) {
        incoming_.push_back({std::move(request), 0, submitClock_.NowUs()});
        ++waiting_;
        // One wake-up until the engine takes what was handed over.
        RingOnce();
        return;
      }
    }
    ExchangeOutcome outcome;
    outcome.end = ExchangeEnd::kStopped;
    outcome.error = kStopping;
    outcome.endedUnixMs = submitClock_.UnixMs();
    if (request.done) request.done(outcome);
  }

  // `enough` (null for Run and Serve) ends a run early, its ports kept.
  void Loop(bool serve, const std::function<bool()>* enough = nullptr) {
    Running running(this);
    enough_ = enough;
    for (;;) {
      now_.Read();  // once a turn; a wait, and every few frames or datagrams, read it again
      if (!Admit()) break;
      SendWhatMayGo();
      Expire();
      if (!serve && Idle()) {
        if (enough == nullptr) LetIdlePortsGo();
        break;
      }
      if (enough != nullptr && (*enough)()) {
        break;
      }
      if (Idle()) ReportStrangers();
      WaitAndRead(BlockUntilMs(WaitUntilMs()));
      Expire();
    }
    ReportStrangers();
    if (serve) EndAll();
  }

  void Cancel(std::uint64_t tag) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    cancels_.push_back(tag);
    RingOnce();
  }

  void Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    transport_.Wake();
  }

  // One wake-up until the engine takes what was handed over, and only for
  // a thread that runs it: one that starts later takes it in without.
  // Called with mutex_ held.
  void RingOnce() {
    if (!wakeRung_ && runners_ > 0) transport_.Wake();
    wakeRung_ = true;
  }

  void OnAlarm(std::function<void()> alarm) { alarm_ = std::move(alarm); }

  void Supply(ExchangeSupply supply) { supply_ = std::move(supply); }

  void SetAlarm(long long atMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    alarmAskedMs_ = atMs;
    alarmChanged_ = true;
    RingOnce();
  }

  // Counts the thread in runners_ while it runs the engine.
  class Running {
   public:
    explicit Running(EngineCore* core) : core_(*core) {
      std::lock_guard<std::mutex> lock(core_.mutex_);
      ++core_.runners_;
    }
    ~Running() {
      std::lock_guard<std::mutex> lock(core_.mutex_);
      --core_.runners_;
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    EngineCore& core_;
  };

  std::uint64_t Waiting() const { return waiting_; }

  EngineDrops Drops() const {
    return {strangers_, stale_, late_, duplicate_, otherLetter_};
  }

 private:
  // Takes in the devices and exchanges handed over. False once stopping.
  bool Admit() {
    std::vector<Arriving> arriving;
    std::deque<Pending> requests;
    std::vector<std::uint64_t> cancels;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return false;
      wakeRung_ = false;
      cancels.swap(cancels_);
      arriving.swap(arriving_);
      requests.swap(incoming_);
      if (alarmChanged_) ArmAlarm(alarmAskedMs_);
      alarmChanged_ = false;
    }
    // Room for all at once: a fleet's states moved to a larger vector
    // would need both at their peak.
    std::size_t count = 0;
    for (const Arriving& run : arriving) count += run.count;
    devices_.reserve(devices_.size() + count);
    lanes_.reserve(lanes_.size() + count);
    laneIds_.Reserve(lanes_.size() + count, [this](LaneIndex lane) { return LaneKey(lane); });
    for (const Arriving& run : arriving)
      for (std::size_t i = 0; i < run.count; ++i) AddState(run.first + i);
    for (; !requests.empty(); requests.pop_front()) Queue(std::move(requests.front()));
    for (std::uint64_t tag : cancels) CancelNow(tag);
    return true;
  }

  // Ends the exchange of `tag` now, wherever it waits, unless it is done.
  void CancelNow(std::uint64_t tag) {
    auto found = tagged_.find(tag);
    if (found == tagged_.end()) return;
    DeviceIndex device = found->second;
    DeviceState& state = devices_[device];
    if (state.exchange != kNoExchange && Ex(state).current.request.tag == tag) {
      if (state.phase == Phase::kInFlight || state.phase == Phase::kResendDue)
        return EndWait(device);
      return EndUnsent(device, kCancelled);
    }
    if (EndTagged(&state.queue, tag)) return TakeTurn(device);
    if (PortWaiting* waiting = PortWait(state)) EndTagged(&waiting->requests, tag);
  }

  // Ends the exchange of `tag` in `waiting`, unsent; false when it is not there.
  template <typename Waiting>
  bool EndTagged(Waiting* waiting, std::uint64_t tag) {
    for (auto it = waiting->begin(); it != waiting->end(); ++it) {
      if (it->request.tag != tag) continue;
      Pending pending = std::move(*it);
      waiting->erase(it);
      liveQueued_.erase(pending.serial);
      EndPending(&pending, ExchangeEnd::kStopped, kCancelled);
      return true;
    }
    return false;
  }

  void AddState(const TargetDevice* target) {
    DeviceState state;
    state.target = target;
    const TargetDevice& device = *target;
    auto index = static_cast<DeviceIndex>(devices_.size());
    std::uint64_t key = ReplyAddressKey(device.ip, device.wport);
    LaneIndex lane = device.addressKnown ? FindLane(key) : IndexTable::kNone;
    if (lane == IndexTable::kNone) {
      lane = static_cast<LaneIndex>(lanes_.size());
      lanes_.emplace_back();
      lanes_.back().receiver = ReceiverOf(device.wport);
      lanes_.back().first = index;
      lanes_.back().ip = device.ip;
      if (device.addressKnown)
        laneIds_.Add(key, lane, [this](LaneIndex other) { return LaneKey(other); });
    }
    state.lane = lane;
    devices_.push_back(std::move(state));
  }

  // The key a lane is found by: its address and reply port.
  std::uint64_t LaneKey(LaneIndex lane) const {
    return ReplyAddressKey(lanes_[lane].ip, receivers_[lanes_[lane].receiver].wport);
  }

  // The lane of a reply address, as ReplyAddressKey gives it; IndexTable::kNone for none.
  LaneIndex FindLane(std::uint64_t key) const {
    return laneIds_.Find(key, [this, key](LaneIndex lane) { return LaneKey(lane) == key; });
  }

  ReceiverIndex ReceiverOf(int wport) {
    // A fleet's devices nearly all share one reply port: asked of the last one first.
    if (!receivers_.empty() && receivers_[lastReceiver_].wport == wport) return lastReceiver_;
    auto [found, added] =
        receiverIds_.emplace(wport, static_cast<ReceiverIndex>(receivers_.size()));
    if (added) {
      receivers_.emplace_back();
      receivers_.back().wport = wport;
    }
    lastReceiver_ = found->second;
    return found->second;
  }

  // Opens the device's ports unless they are open, and loads its lane's
  // letters once they are. Returns 0, or the negative status, with one
  // line in `why`, when they cannot be opened.
  int EnsurePorts(DeviceIndex device, std::string* why) {
    DeviceState& state = devices_[device];
    if (state.portsOpen) return 0;
    if (int status = transport_.OpenPorts(*state.target, why); status < 0) return status;
    state.portsOpen = true;
    Lane& lane = lanes_[state.lane];
    receivers_[lane.receiver].room = std::max(1, transport_.ReceiveRoom(state.target->wport));
    if (!lane.loaded) transport_.LoadLetters(*state.target, &Letters(&lane));
    lane.loaded = true;
    // Not packed again here: the exchange that asked for the ports nearly
    // always begins now, and the lane rests when it is done.
    return 0;
  }

  // The device's ports, opened for `pending`: true when they are. Else
  // `pending` ends without them, or, when another program holds the reply
  // port and its deadline leaves time, it waits for the port, as do the
  // device's requests after it.
  bool PortsFor(DeviceIndex device, Pending* pending) {
    DeviceState& state = devices_[device];
    std::string why;
    int status = EnsurePorts(device, &why);
    if (status == 0) return true;
    long long deadline = pending->request.deadlineMs;
    if (status != -EADDRINUSE || deadline == 0 || deadline <= now_.NowMs()) {
      EndPending(pending, ExchangeEnd::kNoPorts, why);
      return false;
    }
    WaitingForPort(&state)->requests.push_back(std::move(*pending));
    ArmPortTimer(device);
    return false;
  }

  // The device's requests that wait for its reply port, made when none did.
  static PortWaiting* WaitingForPort(DeviceState* state) {
    DeviceRare& rare = RareOf(state);
    if (!rare.portWait) rare.portWait = std::make_unique<PortWaiting>();
    return rare.portWait.get();
  }

  // What the device seldom has, made when first needed.
  static DeviceRare& RareOf(DeviceState* state) {
    if (!state->rare) state->rare = std::make_unique<DeviceRare>();
    return *state->rare;
  }

  // Let go once the device has none of it.
  static void TidyRare(DeviceState* state) {
    const DeviceRare* rare = state->rare.get();
    if (rare != nullptr && !rare->portWait && !rare->idleWait && rare->dueTimerMs == 0)
      state->rare.reset();
  }

  static PortWaiting* PortWait(const DeviceState& state) {
    return state.rare ? state.rare->portWait.get() : nullptr;
  }

  static long long DueTimerMs(const DeviceState& state) {
    return state.rare ? state.rare->dueTimerMs : 0;
  }


  // A timer to try the device's ports again: soon, or at the first deadline of those waiting.
  void ArmPortTimer(DeviceIndex device) {
    PortWaiting& waiting = *PortWait(devices_[device]);
    long long at = now_.NowMs() + kPortRetryMs;
    for (const Pending& pending : waiting.requests) at = std::min(at, pending.request.deadlineMs);
    if (waiting.timerMs == at) return;
    waiting.timerMs = at;
    SetTimer({at, device, TimerKind::kPorts, 0});
  }

  // Tries the ports of the device's waiting requests again: once they are
  // open the requests go back to the head of its queue, in order; those
  // whose deadline has passed end without them.
  void RetryPorts(DeviceIndex device) {
    DeviceState& state = devices_[device];
    std::vector<Pending> waiting;
    waiting.swap(PortWait(state)->requests);
    state.rare->portWait.reset();
    TidyRare(&state);
    std::string why;
    int status = EnsurePorts(device, &why);
    long long now = now_.NowMs();
    SmallQueue<Pending> queue;
    for (Pending& pending : waiting) {
      if (status == 0) {
        queue.push_back(std::move(pending));
      } else if (status != -EADDRINUSE || pending.request.deadlineMs <= now) {
        EndPending(&pending, ExchangeEnd::kNoPorts, why);
      } else {
        WaitingForPort(&state)->requests.push_back(std::move(pending));
      }
    }
    if (PortWait(state)) {
      return ArmPortTimer(device);
    }
    if (queue.empty()) return;
    for (Pending& pending : state.queue) queue.push_back(std::move(pending));
    state.queue = std::move(queue);
    for (Pending& pending : state.queue) {
      if (pending.request.deadlineMs == 0 || liveQueued_.count(pending.serial) != 0) continue;
      SetTimer({pending.request.deadlineMs, device, TimerKind::kQueued, pending.serial});
      liveQueued_.insert(pending.serial);
    }
    TakeTurn(device);
  }

  // The lane's letters in full, unpacked when it was resting.
  static LetterLedger& Letters(Lane* lane) {
    if (!lane->ledger) {
      lane->ledger = std::make_unique<LetterLedger>();
      lane->packed.Unpack(lane->ledger.get());
      lane->packed.Clear();  // nothing held twice
    }
    return *lane->ledger;
  }

  // A lane no exchange has keeps its letters packed.
  static void Rest(Lane* lane) {
    if (lane->busy == kNoDevice) Stow(lane);
  }

  // The lane's letters packed until they are needed again: at rest, and
  // while its frame is out, for a fleet's silent devices keep theirs out
  // for the whole timeout.
  static void Stow(Lane* lane) {
    if (!lane->ledger) return;
    lane->packed.Pack(*lane->ledger);
    lane->ledger.reset();
  }

  // The lane's letters changed: kept for whoever uses its reply port next.
  void SaveLetters(Lane& lane) {
    transport_.SaveLetters(*devices_[lane.first].target, Letters(&lane), now_.NowMs());
  }

  void Queue(Pending pending) {
    DeviceIndex device = pending.request.device;
    DeviceState& state = devices_[device];
    if (pending.request.tag != 0) tagged_[pending.request.tag] = device;
    std::uint32_t serial = pending.serial = ++requestSerial_;
    if (PortWaiting* waiting = PortWait(state)) {
      // Behind those waiting for the reply port, as their turns come first.
      waiting->requests.push_back(std::move(pending));
      return ArmPortTimer(device);
    }
    if (!PortsFor(device, &pending)) return;
    DeviceIndex busy = lanes_[state.lane].busy;
    if (state.phase == Phase::kIdle && state.queue.empty() && (busy == kNoDevice || busy == device) &&
        !LaterThanNow(pending)) {
      // Its turn at once: no queue to keep it in.
      Begin(device, &pending);
      return;
    }
    long long deadline = pending.request.deadlineMs;
    if (deadline != 0) {
      SetTimer({deadline, device, TimerKind::kQueued, serial});
      liveQueued_.insert(serial);
    }
    state.queue.push_back(std::move(pending));
    if (state.phase == Phase::kIdle && state.queue.size() == 1) TakeTurn(device);
  }

  // Begins the device's next exchange once its lane is free.
  void TakeTurn(DeviceIndex device) {
    DeviceState& state = devices_[device];
    Lane& lane = lanes_[state.lane];
    if (state.queue.empty() || state.phase != Phase::kIdle || PortWait(state)) return;
    if (lane.busy != kNoDevice && lane.busy != device) {
      SmallQueue<DeviceIndex>& waiters = laneWaiters_[state.lane];
      if (std::find(waiters.begin(), waiters.end(), device) == waiters.end())
        waiters.push_back(device);
      return;
    }
    // The next request that still has time; those whose deadline has
    // passed end unsent. One that may not begin yet waits for its time,
    // the lane free meanwhile.
    while (!state.queue.empty()) {
      if (LaterThanNow(state.queue.front())) return WakeWhenDue(device);
      Pending next = std::move(state.queue.front());
      state.queue.pop_front();
      liveQueued_.erase(next.serial);
      if (Begin(device, &next) || PortWait(state)) return;
    }
  }

  // Whether the request may not begin yet.
  bool LaterThanNow(const Pending& pending) {
    return pending.request.notBeforeMs > now_.NowMs();
  }

  // A timer for when the device's first queued request may begin, unless one is set then.
  void WakeWhenDue(DeviceIndex device) {
    DeviceState& state = devices_[device];
    long long due = state.queue.front().request.notBeforeMs;
    if (DueTimerMs(state) == due) return;
    RareOf(&state).dueTimerMs = due;
    SetTimer({due, device, TimerKind::kDue, 0});
  }

  // Begins `pending` at the device, whose lane it now has. False, and it
  // ends unsent, when its deadline has passed.
  bool Begin(DeviceIndex device, Pending* pending) {
    DeviceState& state = devices_[device];
    long long now = now_.NowMs();
    long long deadline = pending->request.deadlineMs;
    if (deadline != 0 && deadline <= now) {
      EndPending(pending, ExchangeEnd::kNotSent, link_text::kNoTimeLeft);
      return false;
    }
    // Ports let go while idle are taken again.
    if (!PortsFor(device, pending)) return false;
    Lane& lane = lanes_[state.lane];
    Receiver& receiver = receivers_[lane.receiver];
    if (lane.busy == kNoDevice) ++receiver.busyLanes;
    ++receiver.idleSerial;  // in use: an idle timer set before is stale
    lane.busy = device;
    Exchange& exchange = OpenExchange(device, pending);
    exchange.letterByMs =
        deadline != 0
            ? deadline
            : now + static_cast<long long>(FrameTimeoutMs(exchange)) * (settings_.retries + 1);
    exchange.retriesLeft = settings_.retries;
    EnterPhase(device, Phase::kStarting, deadline);
    ready_.push_back(device);
    return true;
  }

  // `pending` made the device's exchange under way, in a free place; the
  // replies dropped before it are now its own to tell.
  Exchange& OpenExchange(DeviceIndex device, Pending* pending) {
    DeviceState& state = devices_[device];
    if (freeExchanges_.empty()) {
      state.exchange = static_cast<ExchangeIndex>(exchanges_.size());
      exchanges_.emplace_back();
    } else {
      state.exchange = freeExchanges_.back();
      freeExchanges_.pop_back();
    }
    Exchange& exchange = exchanges_[state.exchange];
    exchange.current = std::move(*pending);
    if (state.rare && state.rare->idleWait) {
      exchange.wait = std::move(*state.rare->idleWait);
      state.rare->idleWait.reset();
      TidyRare(&state);
    }
    return exchange;
  }

  // The device's exchange is over, its end's lines told: its place is free
  // for another, and what it was handed over with is given back.
  Pending CloseExchange(DeviceIndex device) {
    DeviceState& state = devices_[device];
    Exchange& exchange = exchanges_[state.exchange];
    Pending ended = std::move(exchange.current);
    exchange = Exchange();
    freeExchanges_.push_back(state.exchange);
    state.exchange = kNoExchange;
    return ended;
  }

  // The exchange under way at the device.
  Exchange& Ex(DeviceIndex device) { return exchanges_[devices_[device].exchange]; }
  const Exchange& Ex(const DeviceState& state) const { return exchanges_[state.exchange]; }

  // The wait that judges the device's datagrams: its exchange's while one
  // is under way, else its own, made when first needed.
  ReplyWait& WaitOf(DeviceIndex device) {
    DeviceState& state = devices_[device];
    if (state.exchange != kNoExchange) return Ex(device).wait;
    DeviceRare& rare = RareOf(&state);
    if (!rare.idleWait) rare.idleWait = std::make_unique<ReplyWait>();
    return *rare.idleWait;
  }

  // The reply timeout of each frame of the exchange.
  int FrameTimeoutMs(const Exchange& exchange) const {
    int timeoutMs = exchange.current.request.timeoutMs;
    return timeoutMs > 0 ? timeoutMs : settings_.timeoutMs;
  }

  // The deadline of the device's exchange under way; 0: none.
  long long DeadlineOf(const DeviceState& state) const {
    return Ex(state).current.request.deadlineMs;
  }

  // Moves the device's exchange to `phase`, with a timer at `deadlineMs`
  // (0: none) that ends it there.
  void EnterPhase(DeviceIndex device, Phase phase, long long deadlineMs) {
    DeviceState& state = devices_[device];
    state.phase = phase;
    ++state.serial;
    if (deadlineMs != 0) SetTimer({deadlineMs, device, TimerKind::kDeadline, state.serial});
  }

  // Sends retries, then first frames, while their replies have room and
  // the rate allows, reading the replies that come meanwhile.
  void SendWhatMayGo() {
    if (ReadyOrSupplied() != kNoDevice) WaitAndRead(now_.NowMs());  // what came before is not their reply
    for (int sent = 0;; ++sent) {
      if (sent == kSendsBetweenReads) {
        WaitAndRead(now_.NowMs());
        sent = 0;
      }
      long long now = now_.NowMs();
      ForgetOldFrames(now);
      DeviceIndex device = ReadyOrSupplied();
      if (device == kNoDevice || !MayGo(device, now)) return;
      DeviceState& state = devices_[device];
      if (state.phase == Phase::kResendDue) {
        resend_.pop_front();
        Launch(device, now);
      } else {
        ready_.pop_front();
        Start(device, now);
      }
    }
  }

  // The device whose frame goes next, kNoDevice when none waits: retries first.
  DeviceIndex NextToGo() {
    while (!resend_.empty() && devices_[resend_.front()].phase != Phase::kResendDue)
      resend_.pop_front();
    if (!resend_.empty()) return resend_.front();
    while (!ready_.empty() && devices_[ready_.front()].phase != Phase::kStarting)
      ready_.pop_front();
    return ready_.empty() ? kNoDevice : ready_.front();
  }

  // As NextToGo, but with none waiting, the supply's next exchanges are
  // taken in until one is ready to go or the supply has none left.
  DeviceIndex ReadyOrSupplied() {
    DeviceIndex device = NextToGo();
    while (device == kNoDevice && supply_) {
      Pending pending{{}, 0, now_.NowUs()};
      if (!supply_(&pending.request)) {
        supply_ = nullptr;
        break;
      }
      ++waiting_;
      Queue(std::move(pending));
      device = NextToGo();
    }
    return device;
  }

  bool MayGo(DeviceIndex device, long long now) const {
    ReceiverIndex receiver = lanes_[devices_[device].lane].receiver;
    if (receivers_[receiver].recent >= receivers_[receiver].room) return false;
    return settings_.rate <= 0 || static_cast<double>(now) >= nextSendMs_;
  }

  // Chooses the letter of the device's first frame and sends it; with
  // every letter owed, waits for the first to come free.
  void Start(DeviceIndex device, long long now) {
    DeviceState& state = devices_[device];
    Exchange& exchange = Ex(device);
    Lane& lane = lanes_[state.lane];
    if (exchange.current.request.command.size() > kMaxCommandLength)
      return EndUnsent(device, FormatText(link_text::kCommandTooLongReason, kMaxCommandLength));
    // Every exchange is a new one, under a letter of its own: only the
    // retries the settings ask for go under the same letter.
    char letter = NewLetter(Letters(&lane), now);
    if (letter == 0) {
      // A letter kept back only for the path's copies is waited for when no
      // deadline bounds the exchange, for it is sure to come free.
      long long copyFree = FirstCopyFreeAtMs(Letters(&lane), now);
      if (DeadlineOf(state) == 0 && copyFree > exchange.letterByMs) exchange.letterByMs = copyFree;
      // Until a quarantine ends or a reply frees a letter, within the deadline.
      if (now >= exchange.letterByMs) return EndUnsent(device, link_text::kNoLetterFreeText);
      // A letter that comes free as the wait ends is taken: its timer goes first.
      EnterPhase(device, Phase::kLetterWait, 0);
      long long freeAt = FirstFreeAtMs(Letters(&lane), now);
      if (freeAt != 0 && freeAt <= exchange.letterByMs)
        SetTimer({freeAt, device, TimerKind::kLetter, state.serial});
      SetTimer({exchange.letterByMs, device, TimerKind::kDeadline, state.serial});
      return;
    }
    exchange.letter = letter;
    BeginReplyWait(&exchange.wait, letter);
    Launch(device, now);
  }

  // Sends the device's frame, first time or again, and starts its wait.
  void Launch(DeviceIndex device, long long now) {
    DeviceState& state = devices_[device];
    Exchange& exchange = Ex(device);
    if (settings_.rate > 0)
      nextSendMs_ = std::max(nextSendMs_, static_cast<double>(now)) + 1000.0 / settings_.rate;
    char frame[kFrameBufferSize];
    const std::string& command = exchange.current.request.command;
    int size = BuildFrame(exchange.letter, command, frame);
    long long sendingUs = now_.NowUs();  // the round trip counts from here, read once for a few frames
    int sent = transport_.Send(*state.target, frame, static_cast<std::size_t>(size));
    if (sent < 0) return SendFailed(device, sent);
    if (exchange.framesOut++ == 0) {
      exchange.firstSentUs = sendingUs;
    }
    RecordSent(&Letters(&lanes_[state.lane]), exchange.letter, now, FrameTimeoutMs(exchange),
               exchange.framesOut > 1);
    SaveLetters(lanes_[state.lane]);
    EnterPhase(device, Phase::kInFlight, 0);
    // Timers go by whole milliseconds: from the millisecond the send began
    // in, a wait could end up to one short of its time. From the next one,
    // it never does.
    long long waitEnds = (sendingUs + 999) / 1000 + FrameTimeoutMs(exchange);
    if (DeadlineOf(state) != 0) waitEnds = std::min(waitEnds, DeadlineOf(state));
    SetTimer({waitEnds, device, TimerKind::kFrame, state.serial});
    ++state.recentFrames;
    Receiver& receiver = receivers_[lanes_[state.lane].receiver];
    ++receiver.recent;
    recent_.push({device, now + ReplyWindowMs(state.trips, receiver.trips)});
  }

  void SendFailed(DeviceIndex device, int status) {
    DeviceState& state = devices_[device];
    const TargetDevice& target = *state.target;
    Notice(device, link_text::kCannotSendTo + target.Address() +
                       FormatText(link_text::kCannotSendRest, target.rport, UDPStatusText(status)));
    if (Ex(device).framesOut > 0) return NoReply(device);
    EndWithoutReply(device, ExchangeEnd::kNotSent, UDPStatusText(status));
  }

  // Frames whose window is over no longer hold room for a reply.
  void ForgetOldFrames(long long now) {
    while (!recent_.empty() && recent_.top().untilMs <= now) {
      DeviceState& state = devices_[recent_.top().device];
      recent_.pop();
      if (state.releasedEarly > 0) {
        --state.releasedEarly;
        continue;
      }
      --state.recentFrames;
      --receivers_[lanes_[state.lane].receiver].recent;
      // Its reply is not coming soon: its letters packed for the rest of
      // the wait, as a fleet's silent devices keep theirs out for the
      // whole timeout. An answer soon after its frame never pays for it.
      if (state.phase == Phase::kInFlight) Stow(&lanes_[state.lane]);
    }
  }

  // A datagram from the device came: the room its oldest recent frame held is free.
  void Arrived(DeviceIndex device) {
    DeviceState& state = devices_[device];
    if (state.recentFrames == 0) return;
    --state.recentFrames;
    --receivers_[lanes_[state.lane].receiver].recent;
    ++state.releasedEarly;
  }

  // How long the wait for datagrams may last: until the next timer, and
  // while a frame waits to go, until room or the rate lets it.
  long long WaitUntilMs() {
    DropStaleTimers();
    long long until = timers_.empty() ? -1 : timers_.top().atMs;
    DeviceIndex next = NextToGo();
    if (next == kNoDevice) return until;
    long long now = now_.NowMs();
    long long go = now;
    ReceiverIndex receiver = lanes_[devices_[next].lane].receiver;
    if (receivers_[receiver].recent >= receivers_[receiver].room && !recent_.empty())
      go = recent_.top().untilMs;
    else if (settings_.rate > 0)
      go = std::max(now, static_cast<long long>(std::ceil(nextSendMs_)));
    return until < 0 ? go : std::min(until, go);
  }

  // Where a wait that may block must end: at once when exchanges were
  // handed over meanwhile. Else the next hand-over rings the wake-up
  // afresh, since the ring before may be drained already.
  long long BlockUntilMs(long long untilMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!incoming_.empty() || !arriving_.empty() || stopping_ || alarmChanged_)
      return now_.NowMs();
    wakeRung_ = false;
    return untilMs;
  }

  void WaitAndRead(long long untilMs) {
    int status = transport_.Wait(untilMs);
    now_.Read();
    if (status < 0) Notice(kNoDevice, link_text::kWarning + CannotWaitText(status));
    for (int i = 0; i < kTakesPerPass; ++i) {
      if (i > 0 && i % kTakesBetweenClockReads == 0) now_.Read();
      Datagram datagram;
      int got = transport_.Take(&datagram);
      if (got == 0) return;
      if (got < 0) {
        Notice(kNoDevice, FormatText(link_text::kCannotRead, datagram.port, UDPStatusText(got)));
        return;
      }
      RouteDatagram(datagram);
      // A run that has done enough reads no further: what is left is read
      // before the next frames go, and so is never taken as their reply.
      if (enough_ != nullptr && (*enough_)()) return;
    }
  }

  // What a datagram is for: the device of its lane, or no one.
  void RouteDatagram(const Datagram& datagram) {
    LaneIndex found = FindLane(ReplyAddressKey(datagram.sender, datagram.port));
    if (found == IndexTable::kNone) {
      ++strangers_;
      TallyStranger(&strangerTally_, datagram.sender, datagram.senderPort);
      return;
    }
    Lane& lane = lanes_[found];
    DeviceIndex device = lane.busy != kNoDevice ? lane.busy : lane.last;
    if (device == kNoDevice) {  // the lane's devices have had no exchange: nothing is owed
      ++stale_;
      return;
    }
    DeviceState& state = devices_[device];
    Arrived(device);
    std::string_view text(datagram.text, std::strlen(datagram.text));
    long long now = now_.NowMs();
    if (state.phase != Phase::kInFlight && state.phase != Phase::kResendDue) {
      CountDrop(JudgeQueued(&Letters(&lane), &WaitOf(device), text, datagram.size, now));
      SaveLetters(lane);  // an answer or a copy counted
      Rest(&lane);
      // A late reply may have freed a letter.
      if (state.phase == Phase::kLetterWait) Resume(device);
      return;
    }
    Exchange& exchange = Ex(device);
    bool copyHeld = exchange.wait.holding && exchange.wait.heldCopyAgeMs >= 0;
    Arrival arrival = JudgeArrival(&Letters(&lane), &exchange.wait, true, text, datagram.size, now);
    if (arrival == Arrival::kAnswer) EndReplyWait(&exchange.wait, false);
    CountDrop(arrival);
    // A copy held in case the awaited reply never came, dropped: a copy after all.
    if (copyHeld && !exchange.wait.holding) ++duplicate_;
    if (arrival != Arrival::kAnswer) SaveLetters(lane);  // the answer saves them once it is taken
    if (arrival == Arrival::kHeld) exchange.held = std::make_unique<std::string>(text);
    if (arrival == Arrival::kEmpty && state.phase == Phase::kInFlight) FrameEnded(device);
    if (arrival != Arrival::kAnswer) return;
    MeasureRoundTrip(device);
    Answer(device, text);
  }

  // The answer to a frame sent once: its round trip, for the device's reply
  // windows and its port's. After a retry the answer could be to either frame.
  void MeasureRoundTrip(DeviceIndex device) {
    DeviceState& state = devices_[device];
    const Exchange& exchange = Ex(device);
    if (exchange.framesOut != 1) return;
    long long us = now_.NowUs() - exchange.firstSentUs;
    AddRoundTrip(&state.trips, us);
    AddRoundTrip(&receivers_[lanes_[state.lane].receiver].trips, us);
  }

  void CountDrop(Arrival arrival) {
    if (arrival == Arrival::kStale) ++stale_;
    if (arrival == Arrival::kLate) ++late_;
    if (arrival == Arrival::kDuplicate) ++duplicate_;
    if (arrival == Arrival::kOtherLetter) ++otherLetter_;
  }

  // A device waiting for a free letter tries again.
  void Resume(DeviceIndex device) {
    EnterPhase(device, Phase::kStarting, DeadlineOf(devices_[device]));
    ready_.push_front(device);
  }

  void Answer(DeviceIndex device, std::string_view text) {
    DeviceState& state = devices_[device];
    ReportDrops(device);
    char letter = Ex(device).letter;
    ReplyCheck check = CheckReplyText(letter, text);
    if (!check.letterMatches)
      Notice(device, FormatText(link_text::kSequence, static_cast<unsigned char>(letter),
                                check.replyLetter));
    if (!check.checksumMatches)
      Notice(device, FormatText(link_text::kChecksumExplained, check.carried, check.expected,
                                check.carried, check.expected));
    ExchangeOutcome outcome;
    outcome.end = ExchangeEnd::kAnswered;
    outcome.answered = true;
    outcome.letterOk = check.letterMatches;
    outcome.checksumOk = check.checksumMatches;
    outcome.payload = std::string(check.payload);
    RecordAnswered(&Letters(&lanes_[state.lane]));
    SaveLetters(lanes_[state.lane]);
    Finish(device, &outcome);
  }

  // The alarm at `atMs` (negative: none), in place of the one set before.
  void ArmAlarm(long long atMs) {
    alarmMs_ = atMs;
    ++alarmSerial_;
    if (atMs >= 0) SetTimer({atMs, 0, TimerKind::kAlarm, alarmSerial_});
  }

  void SetTimer(Timer timer) {
    timer.order = ++timerOrder_;
    timers_.push(timer);
  }

  bool Stale(const Timer& timer) const {
    if (timer.kind == TimerKind::kQueued) return liveQueued_.count(timer.serial) == 0;
    if (timer.kind == TimerKind::kDue) return DueTimerMs(devices_[timer.device]) != timer.atMs;
    if (timer.kind == TimerKind::kIdle) return receivers_[timer.device].idleSerial != timer.serial;
    if (timer.kind == TimerKind::kPorts) {
      const PortWaiting* waiting = PortWait(devices_[timer.device]);
      return waiting == nullptr || waiting->timerMs != timer.atMs;
    }
    if (timer.kind == TimerKind::kAlarm) return alarmSerial_ != timer.serial;
    return devices_[timer.device].serial != timer.serial;
  }

  void DropStaleTimers() {
    while (!timers_.empty() && Stale(timers_.top())) timers_.pop();
  }

  void Expire() {
    long long now = now_.NowMs();
    while (!timers_.empty() && timers_.top().atMs <= now) {
      Timer timer = timers_.top();
      timers_.pop();
      if (Stale(timer)) continue;
      if (timer.kind == TimerKind::kQueued) {
        ExpireQueued(timer);
        continue;
      }
      if (timer.kind == TimerKind::kDue) {
        devices_[timer.device].rare->dueTimerMs = 0;  // not stale: it was set
        TidyRare(&devices_[timer.device]);
        TakeTurn(timer.device);
        continue;
      }
      if (timer.kind == TimerKind::kIdle) {
        LetPortGo(timer.device);
        continue;
      }
      if (timer.kind == TimerKind::kPorts) {
        RetryPorts(timer.device);
        continue;
      }
      if (timer.kind == TimerKind::kAlarm) {
        ArmAlarm(-1);
        if (alarm_) alarm_();
        continue;
      }
      if (timer.kind == TimerKind::kFrame) FrameEnded(timer.device);
      if (timer.kind == TimerKind::kLetter) Resume(timer.device);
      if (timer.kind == TimerKind::kDeadline) DeadlinePassed(timer.device);
    }
  }

  // A request still waiting for its turn at its deadline is not sent.
  void ExpireQueued(const Timer& timer) {
    SmallQueue<Pending>& queue = devices_[timer.device].queue;
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      if (it->serial != timer.serial) continue;
      Pending pending = std::move(*it);
      queue.erase(it);
      liveQueued_.erase(pending.serial);
      EndPending(&pending, ExchangeEnd::kNotSent, link_text::kNoTimeLeft);
      return TakeTurn(timer.device);  // the one behind it may be due
    }
  }

  void DeadlinePassed(DeviceIndex device) {
    DeviceState& state = devices_[device];
    if (state.phase == Phase::kLetterWait)
      return EndUnsent(device, link_text::kNoLetterFreeText);
    if (state.phase == Phase::kStarting) return EndUnsent(device, link_text::kNoTimeLeft);
    if (state.phase == Phase::kResendDue) EndWait(device);
  }

  // The frame's wait is over: a retry if one is left and time allows, else the end.
  void FrameEnded(DeviceIndex device) {
    DeviceState& state = devices_[device];
    long long now = now_.NowMs();
    long long deadline = DeadlineOf(state);
    bool timeLeft = deadline == 0 || now < deadline;
    if (Ex(device).retriesLeft > 0 && timeLeft) {
      // The same frame, the same letter, once room and rate let it go; a
      // reply that comes before it still answers, and a held reply stays held.
      --Ex(device).retriesLeft;
      EnterPhase(device, Phase::kResendDue, deadline);
      resend_.push_back(device);
      return;
    }
    EndWait(device);
  }

  // No more frames: the held reply answers, else there is none.
  void EndWait(DeviceIndex device) {
    Exchange& exchange = Ex(device);
    if (EndReplyWait(&exchange.wait, true)) {
      std::string held = exchange.held ? std::move(*exchange.held) : std::string();
      return Answer(device, held);
    }
    NoReply(device);
  }

  void NoReply(DeviceIndex device) {
    Lane& lane = lanes_[devices_[device].lane];
    RecordNoReply(&Letters(&lane));
    SaveLetters(lane);
    EndWithoutReply(device, ExchangeEnd::kNoReply, "no reply");
  }

  // Ends the exchange with no reply taken, as the console does: the
  // replies dropped told, then the timeout line, whatever the cause.
  void EndWithoutReply(DeviceIndex device, ExchangeEnd end, const char* error) {
    EndReplyWait(&Ex(device).wait, false);
    ReportDrops(device);
    Notice(device, link_text::kReplyTimeout);
    ExchangeOutcome outcome;
    outcome.end = end;
    outcome.error = error;
    Finish(device, &outcome);
  }

  void EndUnsent(DeviceIndex device, const std::string& why) {
    ReportDrops(device);
    Notice(device, "ERROR: " + why + ", not sent");
    ExchangeOutcome outcome;
    outcome.end = ExchangeEnd::kNotSent;
    outcome.error = why;
    Finish(device, &outcome);
  }

  // The device's exchange is done: its outcome goes out, and the lane
  // passes to the next device waiting on it, or back to this one.
  void Finish(DeviceIndex device, ExchangeOutcome* outcome) {
    Stamp(devices_[device], outcome);
    EnterPhase(device, Phase::kIdle, 0);
    Pending ended = CloseExchange(device);
    TellOutcome(&ended, outcome);
    PassLane(device);
  }

  // The letter and span of the device's current exchange, now at its end:
  // those of its frames, or from its hand-over when none went out.
  void Stamp(const DeviceState& state, ExchangeOutcome* outcome) {
    const Exchange& exchange = Ex(state);
    bool sent = exchange.framesOut > 0;
    outcome->letter = sent ? exchange.letter : 0;
    // A hand-over read on the real clock after this turn's read is not later than now.
    // The milliseconds are those of the span, not the difference of two
    // times each cut to milliseconds, which can be one more than the span.
    outcome->elapsedUs =
        std::max(0LL, now_.NowUs() - (sent ? exchange.firstSentUs : exchange.current.handedOverUs));
    outcome->elapsedMs = outcome->elapsedUs / 1000;
  }

  void PassLane(DeviceIndex device) {
    DeviceState& state = devices_[device];
    Lane& lane = lanes_[state.lane];
    Receiver& receiver = receivers_[lane.receiver];
    if (lane.busy != kNoDevice) --receiver.busyLanes;
    lane.busy = kNoDevice;
    lane.last = device;
    // Those waiting on the lane go first; this device waits behind them.
    while (lane.busy == kNoDevice) {
      auto waiting = laneWaiters_.find(state.lane);
      if (waiting == laneWaiters_.end()) break;
      DeviceIndex next = waiting->second.front();
      waiting->second.pop_front();
      if (waiting->second.empty()) laneWaiters_.erase(waiting);
      TakeTurn(next);
    }
    TakeTurn(device);
    Rest(&lane);
    if (receiver.busyLanes == 0 && settings_.portIdleMs > 0)
      SetTimer({now_.NowMs() + settings_.portIdleMs, lanes_[state.lane].receiver, TimerKind::kIdle, ++receiver.idleSerial});
  }

  // Run is over: no later exchange will come before the next Run, however
  // long that is, so a program that shares its ports lets them go now.
  void LetIdlePortsGo() {
    if (settings_.portIdleMs <= 0) return;
    LetPortsGo([this](ReceiverIndex receiver) { return receivers_[receiver].busyLanes == 0; });
  }

  // The reply port had no exchange for the idle time: its devices' ports
  // go, their letters saved already, until an exchange needs them again.
  void LetPortGo(ReceiverIndex index) {
    LetPortsGo([index](ReceiverIndex receiver) { return receiver == index; });
  }

  // The ports of the devices whose reply port `idle` picks go. A scan of
  // every device: rare (a port idle for seconds), and a list of each
  // port's devices would cost a fleet bytes a device.
  template <typename Picks>
  void LetPortsGo(const Picks& idle) {
    for (DeviceState& state : devices_) {
      if (!state.portsOpen || !idle(lanes_[state.lane].receiver)) continue;
      transport_.ClosePorts(*state.target);
      state.portsOpen = false;
      lanes_[state.lane].loaded = false;
    }
  }

  // Tells the exchange its outcome, stamped with the time it ended.
  void TellOutcome(Pending* pending, ExchangeOutcome* outcome) {
    outcome->endedUnixMs = now_.UnixMs();
    ExchangeDone done = std::move(pending->request.done);
    if (pending->request.tag != 0) tagged_.erase(pending->request.tag);
    --waiting_;
    if (done) done(*outcome);
  }

  // Ends an exchange that never had a frame out, from its hand-over on.
  void EndPending(Pending* pending, ExchangeEnd end, const std::string& error) {
    ExchangeOutcome outcome;
    outcome.end = end;
    outcome.error = error;
    outcome.elapsedUs = std::max(0LL, now_.NowUs() - pending->handedOverUs);
    outcome.elapsedMs = outcome.elapsedUs / 1000;
    TellOutcome(pending, &outcome);
  }

  // One line for each kind of reply the device's exchange dropped.
  void ReportDrops(DeviceIndex device) {
    NoticeLine line;
    ReplyWait& wait = WaitOf(device);
    for (DropKind kind : kDropKinds) {
      std::size_t length = TakeDropNotice(&wait, kind, line);
      if (length > 0) Notice(device, std::string(line, length));
    }
  }

  void ReportStrangers() {
    NoticeLine line;
    std::size_t length = TakeStrangerNotice(&strangerTally_, line);
    if (length > 0) Notice(kNoDevice, std::string(line, length));
  }

  // The notice's device is an int, -1 for none, as the engine's users number them.
  void Notice(DeviceIndex device, const std::string& text) {
    if (notice_) notice_(device == kNoDevice ? -1 : static_cast<int>(device), text);
  }

  // Nothing to do: no exchange and no alarm, neither set nor asked for.
  bool Idle() const { return waiting_ == 0 && !supply_ && alarmMs_ < 0 && !alarmChanged_; }

  // Ends every exchange not done; later ones end at once.
  void EndAll() {
    std::deque<Pending> requests;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
      requests.swap(incoming_);
    }
    for (Pending& pending : requests) EndPending(&pending, ExchangeEnd::kStopped, kStopping);
    for (DeviceIndex device = 0; device < devices_.size(); ++device) {
      DeviceState& state = devices_[device];
      if (state.phase != Phase::kIdle) {
        // One whose frames went out keeps their letter and time.
        ExchangeOutcome outcome;
        outcome.end = ExchangeEnd::kStopped;
        outcome.error = kStopping;
        Stamp(state, &outcome);
        TellOutcome(&Ex(device).current, &outcome);
      }
      state.phase = Phase::kIdle;
      state.exchange = kNoExchange;
      if (PortWaiting* waiting = PortWait(state))
        for (Pending& pending : waiting->requests)
          EndPending(&pending, ExchangeEnd::kStopped, kStopping);
      state.rare.reset();
      for (Pending& pending : state.queue) EndPending(&pending, ExchangeEnd::kStopped, kStopping);
      state.queue.clear();
    }
    exchanges_.clear();
    freeExchanges_.clear();
  }

  ExchangeTransport& transport_;
  EngineClock& submitClock_;  // read by the threads that hand exchanges over
  TurnClock now_;             // the engine's thread reads its clocks here
  const EngineSettings settings_;
  const EngineNotice notice_;
  const std::function<bool()>* enough_ = nullptr;  // of the run under way (RunUntil)
  std::unordered_map<std::uint64_t, DeviceIndex> tagged_;  // exchanges not done, by tag

  // Shared with the threads that hand exchanges over.
  mutable std::mutex mutex_;
  std::deque<Pending> incoming_;  // a deque: no copy as it grows, freed as it is taken
  // Records numbered and not yet taken in, in runs: the caller's records,
  // or the engine's copies, read where they are.
  struct Arriving {
    const TargetDevice* first;
    std::size_t count;
  };
  std::vector<Arriving> arriving_;
  std::size_t added_ = 0;            // the records numbered so far
  std::deque<TargetDevice> copies_;  // a deque: they stay where they are as it grows
  // The engine's copies by RecordHash, with their numbers.
  std::unordered_multimap<std::uint64_t, std::pair<std::size_t, const TargetDevice*>> deviceIds_;
  bool stopping_ = false;
  bool stopped_ = false;
  bool wakeRung_ = false;
  int runners_ = 0;  // threads in Loop: a wake-up is rung only for them
  long long alarmAskedMs_ = -1;  // by SetAlarm, not yet taken in
  std::atomic<bool> alarmChanged_{false};  // read without the lock by Idle
  std::vector<std::uint64_t> cancels_;  // tags to cancel, not yet taken in
  std::atomic<std::uint64_t> waiting_{0};
  std::atomic<std::uint64_t> strangers_{0};
  std::atomic<std::uint64_t> stale_{0};
  std::atomic<std::uint64_t> late_{0};
  std::atomic<std::uint64_t> duplicate_{0};
  std::atomic<std::uint64_t> otherLetter_{0};

  // The engine's thread only.
  std::vector<DeviceState> devices_;
  std::deque<Exchange> exchanges_;  // a deque: each stays where it is as it grows
  std::vector<ExchangeIndex> freeExchanges_;
  std::vector<Lane> lanes_;
  std::unordered_map<LaneIndex, SmallQueue<DeviceIndex>> laneWaiters_;  // devices waiting their turn, by lane
  IndexTable laneIds_;  // lanes by address and reply port
  std::unordered_map<int, ReceiverIndex> receiverIds_;  // reply port -> its index
  std::vector<Receiver> receivers_;
  ReceiverIndex lastReceiver_ = 0;  // the one ReceiverOf gave last
  std::deque<DeviceIndex> ready_;      // devices whose first frame may go
  std::deque<DeviceIndex> resend_;     // devices whose retry is due
  // By the end of their window: windows differ from device to device.
  std::priority_queue<RecentFrame, std::vector<RecentFrame>, std::greater<RecentFrame>> recent_;
  TimerQueue timers_;
  std::unordered_set<std::uint32_t> liveQueued_;  // queued requests with a deadline timer
  std::uint32_t requestSerial_ = 0;
  std::uint32_t timerOrder_ = 0;
  double nextSendMs_ = 0;  // when the rate lets the next frame go
  StrangerTally strangerTally_;
  std::function<void()> alarm_;
  ExchangeSupply supply_;  // null once it has none left
  long long alarmMs_ = -1;  // the alarm set, -1: none
  std::uint32_t alarmSerial_ = 0;
};

ExchangeEngine::ExchangeEngine(ExchangeTransport* transport, EngineClock* clock,
                               EngineSettings settings, EngineNotice notice)
    : core_(std::make_unique<EngineCore>(transport, clock, settings, std::move(notice))) {}

ExchangeEngine::~ExchangeEngine() = default;

std::size_t ExchangeEngine::AddDevice(const TargetDevice& device) {
  return core_->AddDevice(device);
}

std::size_t ExchangeEngine::AddKeptDevices(const TargetDevice* first, std::size_t count) {
  return core_->AddKeptDevices(first, count);
}

void ExchangeEngine::Submit(ExchangeRequest request) { core_->Submit(std::move(request)); }

void ExchangeEngine::Supply(ExchangeSupply supply) { core_->Supply(std::move(supply)); }

void ExchangeEngine::Run() { core_->Loop(false); }

void ExchangeEngine::RunUntil(const std::function<bool()>& enough) { core_->Loop(false, &enough); }

void ExchangeEngine::Serve() { core_->Loop(true); }

void ExchangeEngine::Cancel(std::uint64_t tag) { core_->Cancel(tag); }

void ExchangeEngine::Stop() { core_->Stop(); }

void ExchangeEngine::OnAlarm(std::function<void()> alarm) { core_->OnAlarm(std::move(alarm)); }

void ExchangeEngine::SetAlarm(long long atMs) { core_->SetAlarm(atMs); }

std::uint64_t ExchangeEngine::Waiting() const { return core_->Waiting(); }

EngineDrops ExchangeEngine::Drops() const { return core_->Drops(); }
