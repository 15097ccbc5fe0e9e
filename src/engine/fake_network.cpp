#include "fake_network.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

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

int FakeTransport::OpenPorts(const TargetDevice& device, std::string*) {
  open_.insert(device.wport);
  return 0;
}

int FakeTransport::ReceiveRoom(int) { return room_; }

int FakeTransport::Send(const TargetDevice& device, const char* frame, std::size_t size) {
  auto failing = failSends_.find(device.name);
  if (failing != failSends_.end() && failing->second < 0) return failing->second;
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
    if (open_.count(datagram.port) == 0 || static_cast<int>(queue.size()) >= room_) {
      ++lost_;
      continue;
    }
    queued_.push_back(datagram);
    queue.push_back(std::move(datagram));
  }
}

bool FakeTransport::AnyQueued() const {
  for (const auto& entry : queues_)
    if (!entry.second.empty()) return true;
  return false;
}

void FakeTransport::Fail(const char* why) const {
  std::fprintf(stderr, "FakeTransport at %lld ms: %s (%zu frames sent, %zu datagrams queued)\n",
               clock_->NowMs(), why, sent_.size(), queued_.size());
  std::abort();
}

int FakeTransport::Wait(long long untilMs) {
  long long before = clock_->NowMs();
  QueueDue();
  if (!woken_.exchange(false) && !AnyQueued()) {
    if (coming_.empty() && untilMs < 0)
      Fail("the engine waits without a limit and no datagram is to come: it would hang");
    long long next = coming_.empty() ? untilMs : coming_.begin()->first;
    if (untilMs >= 0 && untilMs < next) next = untilMs;
    clock_->AdvanceTo(next);
    QueueDue();
  }
  if (clock_->NowMs() != before) {
    idleWaits_ = 0;
  } else if (++idleWaits_ > kMostIdleWaits) {
    Fail("the engine keeps waiting while nothing moves");
  }
  return 0;
}

std::map<int, std::deque<FakeDatagram>>::iterator FakeTransport::NextQueue() {
  // Turns among the ports: the first after the last one taken from, round.
  auto after = queues_.upper_bound(lastPort_);
  for (auto it = after; it != queues_.end(); ++it)
    if (!it->second.empty()) return it;
  for (auto it = queues_.begin(); it != after; ++it)
    if (!it->second.empty()) return it;
  return queues_.end();
}

int FakeTransport::Take(Datagram* datagram) {
  QueueDue();
  auto queue = NextQueue();
  if (queue == queues_.end()) return 0;
  FakeDatagram taken = std::move(queue->second.front());
  queue->second.pop_front();
  lastPort_ = queue->first;
  idleWaits_ = 0;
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
