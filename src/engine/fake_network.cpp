/*
 * Simulates the engine's transport in memory on a virtual clock, so that delays and timeouts pass
 * without sockets or real waiting. Send records a frame and schedules the responder's replies by
 * arrival time. Wait moves the clock to the next event or to its limit, and what has fallen due
 * goes into a queue per port, from which Take hands out one datagram at a time. A port must be
 * open when its datagram falls due, or the datagram counts as lost. Requested failures are matched
 * by call number, and ExchangeOnce joins it all to an engine for one exchange.
 */
#include "fake_network.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "target_ports.h"

namespace {

// Waits in a row that neither move the clock nor find a datagram: an
// engine that keeps waiting without ever getting anywhere.
constexpr long long kMostIdleWaits = 1'000'000;

}  // namespace

std::uint32_t Ipv4(const char* dotted) {
  unsigned char bytes[4] = {};
  unsigned parts[4] = {};
  if (std::sscanf(dotted, "%u.%u.%u.%u", &parts[0], &parts[1], &parts[2], &parts[3]) != 4)
    std::abort();
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(parts[i]);
  std::uint32_t address = 0;
  std::memcpy(&address, bytes, sizeof address);
  return address;
}

// Time never runs backwards: an earlier or negative moment leaves the clock as it is.
void VirtualClock::AdvanceTo(long long ms) {
  if (ms > now_) now_ = ms;
}

FakeTransport::FakeTransport(VirtualClock* clock, FakeResponder responder)
    : clock_(clock), responder_(std::move(responder)) {}

void FakeTransport::Schedule(const FakeDatagram& datagram) {
  coming_.emplace(datagram.atMs, datagram);
}

void FakeTransport::Unschedule(const std::function<bool(const FakeDatagram&)>& drop) {
  for (auto it = coming_.begin(); it != coming_.end();)
    it = drop(it->second) ? coming_.erase(it) : std::next(it);
}

// A failure requested for this call comes first, then one set for a port, the reply port before
// the sending one. Any failure returns before the port is opened.
int FakeTransport::OpenPorts(const TargetDevice& device, std::string* why) {
  if (int status = Failing(FakeCall::kOpenPorts, device.name)) {
    *why = PortFaultText(device, PortRole::kReply, status, std::string());
    return status;
  }
  for (PortRole role : {PortRole::kReply, PortRole::kSending}) {
    auto failing = failing_.find(role == PortRole::kReply ? device.wport : device.rport);
    if (failing == failing_.end()) continue;
    *why = PortFaultText(device, role, failing->second, std::string());
    return failing->second;
  }
  open_.insert(device.wport);
  return 0;
}

int FakeTransport::ReservePorts(const TargetDevice& device, std::string* why) {
  return OpenPorts(device, why);
}

int FakeTransport::ReceiveRoom(int) { return room_; }

int FakeTransport::Send(const TargetDevice& device, const char* frame, std::size_t size) {
  // A send that fails leaves no trace: no frame is recorded, no index is used up and the responder
  // is not asked.
  if (int status = Failing(FakeCall::kSend, device.name)) return status;
  SentFrame sent;
  sent.atMs = clock_->NowMs();
  sent.device = device;
  sent.bytes.assign(frame, size);
  sent.index = framesTo_[device.name]++;
  sent_.push_back(sent);
  idleWaits_ = 0;
  if (responder_) {
    for (const FakeReply& reply : responder_(sent)) {
      FakeDatagram datagram;
      datagram.atMs = sent.atMs + reply.delayMs;
      datagram.bytes = reply.bytes;
      // A zero sender or port in a reply stands for the usual one: the device's own address and
      // its reply port.
      datagram.sender = reply.sender != 0 ? reply.sender : device.ip;
      datagram.senderPort = static_cast<unsigned>(device.rport);
      datagram.port = reply.port != 0 ? reply.port : device.wport;
      Schedule(datagram);
    }
  }
  return static_cast<int>(size);
}

void FakeTransport::QueueDue() {
  long long now = clock_->NowMs();
  while (!coming_.empty() && coming_.begin()->first <= now) {
    FakeDatagram datagram = std::move(coming_.begin()->second);
    coming_.erase(coming_.begin());
    std::deque<FakeDatagram>& queue = queues_[datagram.port];
    // Judged on arrival, not when scheduled: with room for two, a third datagram falling due
    // before a Take is lost.
    if (open_.count(datagram.port) == 0 || static_cast<int>(queue.size()) >= room_) {
      ++lost_;
      continue;
    }
    // The record takes its copy first, because the next line moves the contents away.
    queued_.push_back(datagram);
    queue.push_back(std::move(datagram));
  }
}

bool FakeTransport::AnyQueued() const {
  for (const auto& entry : queues_)
    if (!entry.second.empty()) return true;
  return false;
}

void FakeTransport::Abort(const char* why) const {
  std::fprintf(stderr, "FakeTransport at %lld ms: %s (%zu frames sent, %zu datagrams queued)\n",
               clock_->NowMs(), why, sent_.size(), queued_.size());
  std::abort();
}

// Handles what is due now first, and moves the clock only if no action ran, no wake was pending
// and no datagram is queued. A requested failure also returns without moving it.
int FakeTransport::Wait(long long untilMs) {
  long long before = clock_->NowMs();
  int status = Failing(FakeCall::kWait, "");
  QueueDue();
  if (status == 0 && !RunDue() && !woken_.exchange(false) && !AnyQueued()) {
    if (coming_.empty() && actions_.empty() && untilMs < 0)
      Abort("the engine waits without a limit and nothing is to come: it would hang");
    long long next = untilMs;
    // Here -1 means nothing scheduled. With a limit of 1100, a datagram at 1030 and an action at
    // 1050, the clock goes to 1030.
    for (long long due : {coming_.empty() ? -1 : coming_.begin()->first,
                          actions_.empty() ? -1 : actions_.begin()->first})
      if (due >= 0 && (next < 0 || due < next)) next = due;
    clock_->AdvanceTo(next);
    // Datagrams go first, so an action due in the same millisecond finds them already queued.
    QueueDue();
    RunDue();
  }
  if (clock_->NowMs() != before) {
    idleWaits_ = 0;
  } else if (++idleWaits_ > kMostIdleWaits) {
    Abort("the engine keeps waiting while nothing moves");
  }
  return status;
}

std::map<int, std::deque<FakeDatagram>>::iterator FakeTransport::NextQueue() {
  // Turns among the ports: the first after the last one taken from, round.
  auto after = queues_.upper_bound(lastPort_);
  for (auto it = after; it != queues_.end(); ++it)
    if (!it->second.empty()) return it;
  // Wraps round and ends with the last port itself: after 6010, the ports 6000, 6010 and 6020 are
  // tried as 6020, 6000, 6010.
  for (auto it = queues_.begin(); it != after; ++it)
    if (!it->second.empty()) return it;
  return queues_.end();
}

int FakeTransport::Take(Datagram* datagram) {
  QueueDue();
  auto queue = NextQueue();
  if (queue == queues_.end()) return 0;
  // Counted only when there is something to take. On failure the datagram stays queued and just
  // its port is reported.
  if (int status = Failing(FakeCall::kTake, "")) {
    datagram->port = queue->first;
    return status;
  }
  FakeDatagram taken = std::move(queue->second.front());
  queue->second.pop_front();
  lastPort_ = queue->first;
  idleWaits_ = 0;
  // The caller's text points into this member, so it holds only until the next successful Take.
  taken_ = std::move(taken.bytes);
  datagram->text = taken_.c_str();
  datagram->size = static_cast<int>(taken_.size());
  datagram->sender = taken.sender;
  datagram->senderPort = taken.senderPort;
  datagram->port = taken.port;
  return 1;
}

// The letters shared with the host's other processes.

void FakeTransport::LoadLetters(const TargetDevice& device, LetterLedger* ledger) {
  // Without a shared host, or without an entry for this port and address, the caller's ledger
  // stays untouched.
  if (host_ == nullptr) return;
  auto found = host_->letters.find({device.wport, device.ip});
  if (found != host_->letters.end()) *ledger = found->second;
}

void FakeTransport::SaveLetters(const TargetDevice& device, const LetterLedger& ledger) {
  if (host_ != nullptr) host_->letters[{device.wport, device.ip}] = ledger;
}

void FakeTransport::ClosePorts(const TargetDevice& device) {
  open_.erase(device.wport);
  queues_.erase(device.wport);  // a closed port's queue goes with it
  closed_.push_back({clock_->NowMs(), device.wport});
}

// ---- Failures on request ----

FakeFailure FailedCall(FakeCall call, std::size_t nth, std::string device) {
  FakeFailure failure;
  failure.call = call;
  failure.nth = nth;
  failure.device = std::move(device);
  return failure;
}

void FakeTransport::At(long long atMs, std::function<void()> action) {
  actions_.emplace(atMs, std::move(action));
}

bool FakeTransport::RunDue() {
  bool ran = false;
  while (!actions_.empty() && actions_.begin()->first <= clock_->NowMs()) {
    // Taken off the list before it runs, so an action may schedule others; those already due run
    // in this same loop.
    std::function<void()> action = std::move(actions_.begin()->second);
    actions_.erase(actions_.begin());
    action();
    ran = true;
  }
  return ran;
}

// Keeps two counts from 0, one over all devices and one per device. After sends to A, B and A, the
// last is number 2 overall but number 1 for A. The first matching failure decides.
int FakeTransport::Failing(FakeCall call, const std::string& device) {
  std::size_t any = calls_[{call, std::string()}]++;
  std::size_t its = device.empty() ? any : calls_[{call, device}]++;
  for (const FakeFailure& failure : failures_) {
    if (failure.call != call) continue;
    bool mine = failure.device.empty() || failure.device == device;
    std::size_t nth = failure.device.empty() ? any : its;
    if (mine && (failure.nth == kEveryCall || failure.nth == nth)) return failure.status;
  }
  return 0;
}

// ---- One exchange ----

FakeResponder AnswerEach(std::string payload, ReplyFaults faults, long long delayMs) {
  return [payload, faults, delayMs](const SentFrame& sent) {
    FrameView frame;
    // A frame that does not parse gets no reply, as if it were lost.
    if (ParseFrame(sent.bytes, &frame) != FrameStatus::kGood) return std::vector<FakeReply>{};
    return std::vector<FakeReply>{{delayMs, BuildReply(frame.letter, payload, faults), 0, 0}};
  };
}

ExchangeOutcome ExchangeOnce(const std::string& command, FakeResponder responder,
                             const std::vector<FakeFailure>& failures, bool stop) {
  constexpr long long kStartMs = 1000;
  VirtualClock clock(kStartMs);
  FakeTransport transport(&clock, std::move(responder));
  for (const FakeFailure& failure : failures) transport.Fail(failure);
  EngineSettings settings;
  settings.timeoutMs = 100;
  ExchangeEngine engine(&transport, &clock, settings, nullptr);
  ExchangeOutcome outcome;
  ExchangeRequest request;
  request.device = engine.AddDevice(MakeTargetDevice("A", "127.0.0.2", 5000, 6000));
  request.command = command;
  request.done = [&outcome](const ExchangeOutcome& ended) { outcome = ended; };
  engine.Submit(std::move(request));
  if (!stop) {
    engine.Run();
    return outcome;
  }
  // Scheduled before Serve, since actions run only inside Wait. At 1050 it falls halfway through
  // the 100 ms timeout counted from the start.
  transport.At(kStartMs + 50, [&engine] { engine.Stop(); });
  engine.Serve();
  return outcome;
}
