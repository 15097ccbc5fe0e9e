#include "probe_exchange.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "device_list.h"
#include "frame_protocol.h"
#include "link_text.h"
#include "printf_format.h"
#include "reply_judge.h"
#include "steady_clock.h"
#include "udp_channel.h"

namespace {

// While replies are awaited the wait is cut into slices this long, so that
// probes handed over meanwhile go out without waiting for a reply first.
constexpr int kSliceMs = 5;
// Asked of each receiving socket, so that a burst of replies fits.
constexpr int kReceiveBufferBytes = 4 << 20;
// Datagrams read from one socket before the others get their turn.
constexpr int kReadsPerTurn = 4096;
// What one wait can watch.
constexpr std::size_t kMaxReceivePorts = 1024;

struct Waiting {
  ProbeRequest request;
  long long handedOverMs = 0;
};

// One device of the list, as its record stood when a probe named it.
struct Device {
  FleetDevice link;
  std::deque<Waiting> queue;  // probes after the one in flight, in order
  bool inFlight = false;
  Waiting current;
  char letter = 0;   // of the frame in flight
  ReplyWait wait;    // its wait: the reply held, the replies dropped
  std::string held;  // a reply with another letter, kept while the wait goes on
  long long waitEndsMs = 0;
  bool laneWaiting = false;  // its turn at its address and reply port is to come
};

// A device's record keys its state: an edited record is a new device,
// with its own letters from "a".
std::string RecordKey(const DeviceEntry& entry) {
  return entry.name + '\n' + entry.ipAddress + '\n' + std::to_string(PortNumber(entry.rport)) +
         '\n' + std::to_string(PortNumber(entry.wport));
}

std::uint64_t AddressKey(std::uint32_t ip, int port) {
  return static_cast<std::uint64_t>(ip) << 16 | static_cast<std::uint16_t>(port);
}

class Exchange {
 public:
  explicit Exchange(ProbeSettings settings) : settings_(std::move(settings)) {}

  void Start() {
    thread_ = std::thread([this] { Run(); });
  }

  void Submit(ProbeRequest request) {
    Waiting waiting{std::move(request), NowMs()};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!stopping_) {
        incoming_.push_back(std::move(waiting));
        ++waiting_;
        wake_.notify_one();
        return;
      }
    }
    ProbeResult result;
    result.status = ProbeStatus::kStopping;
    result.error = "the exporter is stopping";
    waiting.request.done(result);
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      wake_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

  std::uint64_t WaitingCount() const { return waiting_; }
  ProbeDrops Drops() const { return {strangers_, late_, stale_, otherLetter_}; }

 private:
  void Run() {
    for (;;) {
      std::vector<Waiting> batch;
      if (!TakeIncoming(&batch)) break;
      if (!batch.empty()) Admit(&batch);
      ReadQueued(0);  // what came before the next frames go out is not their reply
      StartReady();
      if (!flying_.empty()) ReadQueued(kSliceMs);
      Expire();
    }
    EndAll();
  }

  // Takes the probes handed over; waits for some while nothing is in
  // flight or ready to go. False once stopping.
  bool TakeIncoming(std::vector<Waiting>* batch) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (flying_.empty() && ready_.empty())
      wake_.wait(lock, [this] { return stopping_ || !incoming_.empty(); });
    if (stopping_) return false;
    batch->swap(incoming_);
    return true;
  }

  // Finds each probe's device in the device list, read once for the batch,
  // and queues it there.
  void Admit(std::vector<Waiting>* batch) {
    std::vector<DeviceEntry> entries;
    int status = ReadDeviceList(settings_.devlistPath.c_str(), &entries);
    if (status != 0) {
      std::string why =
          "cannot read the device list '" + settings_.devlistPath + "': " + std::strerror(status);
      for (Waiting& waiting : *batch) Finish(&waiting, ProbeStatus::kFailed, why);
      return;
    }
    std::unordered_map<std::string, const DeviceEntry*> byName;
    for (const DeviceEntry& entry : entries) byName.emplace(entry.name, &entry);  // first wins
    for (Waiting& waiting : *batch) {
      auto found = byName.find(waiting.request.target);
      if (found == byName.end()) {
        Finish(&waiting, ProbeStatus::kUnknownTarget, "unknown target");
        continue;
      }
      Device* device = DeviceFor(*found->second);
      std::string why;
      if (!OpenChannels(*device, &why)) {
        Finish(&waiting, ProbeStatus::kFailed, why);
        continue;
      }
      device->queue.push_back(std::move(waiting));
      if (!device->inFlight && device->queue.size() == 1) ready_.push_back(device);
    }
  }

  Device* DeviceFor(const DeviceEntry& entry) {
    std::unique_ptr<Device>& device = devices_[RecordKey(entry)];
    if (device) return device.get();
    device = std::make_unique<Device>();
    device->link = MakeFleetDevice(entry.name, entry.ipAddress, PortNumber(entry.rport),
                                   PortNumber(entry.wport));
    if (device->link.addressKnown)
      byAddress_.emplace(AddressKey(device->link.ip, device->link.wport), device.get());
    return device.get();
  }

  // Opens the channel the device's frames go out on and the one its replies
  // come to, unless open already; the receiving one is exclusive.
  bool OpenChannels(const Device& device, std::string* why) {
    return OpenChannel(device.link.wport, true, why) && OpenChannel(device.link.rport, false, why);
  }

  bool OpenChannel(int port, bool receives, std::string* why) {
    auto open = channels_.find(port);
    bool receiving = receiving_.count(port) != 0;
    if (open != channels_.end() && (receiving || !receives)) return true;
    if (receives && receivePorts_.size() == kMaxReceivePorts) {
      *why = FormatText(link_text::kCannotOpenReceiving, port, "too many reply ports");
      return false;
    }
    if (open != channels_.end()) {
      // Shared so far for sending only: reopened exclusive for its replies.
      DisposeUDPChannel(open->second);
      channels_.erase(open);
    }
    unsigned channel = 0;
    int status = receives ? CreateUDPChannelConfig(port, nullptr, 1, nullptr, nullptr, &channel)
                          : CreateUDPChannel(port, &channel);
    if (status < 0) {
      *why = FormatText(receives ? link_text::kCannotOpenReceiving : link_text::kCannotOpenSending,
                        port, UDPStatusText(status));
      return false;
    }
    channels_[port] = channel;
    if (!receives) return true;
    receiving_.insert(port);
    receivePorts_.push_back(port);
    receiveChannels_.push_back(channel);
    readyFlags_.reset(new bool[receiveChannels_.size()]());
    UDPSetReceiveBuffer(channel, kReceiveBufferBytes);  // best effort: the system caps it
    return true;
  }

  void StartReady() {
    while (!ready_.empty()) {
      Device* device = ready_.front();
      ready_.pop_front();
      StartNext(device);
    }
  }

  // Sends the frame of the device's next probe that still has time, once
  // its lane is free.
  void StartNext(Device* device) {
    if (device->queue.empty() || !TakeLane(device)) return;
    while (!device->queue.empty()) {
      Waiting waiting = std::move(device->queue.front());
      device->queue.pop_front();
      long long now = NowMs();
      if (waiting.request.deadlineMs <= now) {
        Finish(&waiting, ProbeStatus::kNotSent, "no time left before the scrape timeout");
        continue;
      }
      std::string why;
      if (Send(device, waiting.request.command, &why)) {
        device->inFlight = true;
        device->current = std::move(waiting);
        device->waitEndsMs =
            std::min(now + settings_.timeoutMs, device->current.request.deadlineMs);
        flying_.push_back(device);
        return;
      }
      Finish(&waiting, ProbeStatus::kNotSent, why);
    }
    ReleaseLane(device);
  }

  // Replies are told apart by their address and reply port: of the records
  // that share both (two names for one device, or devices behind one
  // address), one at a time has a frame out, so that no reply is taken for
  // another's. True when the device may send now; else it waits its turn.
  bool TakeLane(Device* device) {
    if (!device->link.addressKnown) return true;
    std::uint64_t lane = AddressKey(device->link.ip, device->link.wport);
    auto [busy, taken] = laneBusy_.emplace(lane, device);
    if (taken || busy->second == device) return true;
    if (!device->laneWaiting) {
      device->laneWaiting = true;
      laneWaiters_[lane].push_back(device);
    }
    return false;
  }

  // Frees the device's lane for the next device waiting on it.
  void ReleaseLane(Device* device) {
    if (!device->link.addressKnown) return;
    std::uint64_t lane = AddressKey(device->link.ip, device->link.wport);
    auto busy = laneBusy_.find(lane);
    if (busy == laneBusy_.end() || busy->second != device) return;
    laneBusy_.erase(busy);
    auto waiters = laneWaiters_.find(lane);
    if (waiters == laneWaiters_.end()) return;
    Device* next = waiters->second.front();
    waiters->second.pop_front();
    if (waiters->second.empty()) laneWaiters_.erase(waiters);
    next->laneWaiting = false;
    ready_.push_back(next);
  }

  bool Send(Device* device, const std::string& command, std::string* why) {
    FleetDevice& link = device->link;
    char letter = LetterFor(link.ledger, command);
    char frame[kFrameBufferSize];
    int size = BuildFrame(letter, command, frame);
    if (size < 0) {
      *why = FormatText(link_text::kCommandTooLong, kMaxCommandLength);
      return false;
    }
    int sent = UDPWrite(channels_[link.rport], link.rport,
                        link.addressKnown ? link.address.c_str() : nullptr, frame,
                        static_cast<std::size_t>(size));
    if (sent < 0) {
      *why = link_text::kCannotSendTo + link.address +
             FormatText(link_text::kCannotSendRest, link.rport, UDPStatusText(sent));
      return false;
    }
    RecordSent(&link.ledger, letter, command);
    device->letter = letter;
    BeginReplyWait(&device->wait, letter);
    return true;
  }

  // Waits up to `timeoutMs` for datagrams and judges each one queued.
  void ReadQueued(int timeoutMs) {
    if (receiveChannels_.empty()) return;
    bool* ready = readyFlags_.get();
    int got = UDPWaitAny(receiveChannels_.data(), ready, receiveChannels_.size(), timeoutMs);
    if (got <= 0) return;
    for (std::size_t i = 0; i < receiveChannels_.size(); ++i)
      if (ready[i]) ReadAll(receiveChannels_[i], receivePorts_[i]);
  }

  void ReadAll(unsigned channel, int port) {
    for (int i = 0; i < kReadsPerTurn; ++i) {
      std::uint32_t sender = 0;
      unsigned senderPort = 0;
      int size = TakeDatagram(channel, buffer_, 0, &sender, &senderPort);
      if (size == kUDPTimeout) return;
      if (size < 0) {
        ReportOnce(&readReported_, FormatText(link_text::kCannotRead, port, UDPStatusText(size)));
        return;
      }
      Take(size, sender, senderPort, port);
    }
  }

  // What a datagram from `sender` on reply port `port` is for.
  void Take(int size, std::uint32_t sender, unsigned senderPort, int port) {
    auto [first, last] = byAddress_.equal_range(AddressKey(sender, port));
    if (first == last) {
      ++strangers_;
      NoticeLine line;
      std::size_t length = StrangerNotice(sender, senderPort, line);
      ReportOnce(&strangerReported_, std::string(line, length));
      return;
    }
    Device* device = first->second;
    for (auto it = first; it != last; ++it)
      if (it->second->inFlight) device = it->second;
    std::string_view text(buffer_, std::strlen(buffer_));
    if (!device->inFlight) {
      CountDrop(JudgeQueued(&device->link.ledger, &device->wait, text, size));
      return;
    }
    Arrival arrival = JudgeArrival(&device->link.ledger, &device->wait, true, text, size);
    CountDrop(arrival);
    if (arrival == Arrival::kHeld) device->held.assign(text.data(), text.size());
    if (arrival != Arrival::kAnswer) return;  // dropped, held, or empty: the deadline decides
    EndReplyWait(&device->wait, false);
    Answer(device, text);
  }

  void CountDrop(Arrival arrival) {
    if (arrival == Arrival::kStale) ++stale_;
    if (arrival == Arrival::kLate) ++late_;
    if (arrival == Arrival::kOtherLetter) ++otherLetter_;
  }

  void Answer(Device* device, std::string_view text) {
    ReplyCheck check = CheckReplyText(device->letter, text);
    ProbeResult result;
    result.status = ProbeStatus::kExchanged;
    result.outcome.answered = true;
    result.outcome.letter = device->letter;
    result.outcome.letterOk = check.letterMatches;
    result.outcome.checksumOk = check.checksumMatches;
    result.outcome.payload = std::string(check.payload);
    RecordAnswered(&device->link.ledger);
    Land(device, &result);
  }

  // Ends the waits whose time is up, and the turns of queued probes whose
  // deadline passed.
  void Expire() {
    long long now = NowMs();
    for (auto& [lane, waiters] : laneWaiters_)
      for (Device* device : waiters) ExpireQueued(device, now);
    for (std::size_t i = 0; i < flying_.size();) {
      Device* device = flying_[i];
      ExpireQueued(device, now);
      if (device->inFlight && device->waitEndsMs <= now) TimeUp(device);
      if (i < flying_.size() && flying_[i] == device) ++i;
    }
  }

  void ExpireQueued(Device* device, long long now) {
    for (auto it = device->queue.begin(); it != device->queue.end();) {
      if (it->request.deadlineMs > now) {
        ++it;
        continue;
      }
      Finish(&*it, ProbeStatus::kNotSent, "no time left before the scrape timeout");
      it = device->queue.erase(it);
    }
  }

  // The wait is over: a reply held is the answer, else there is none.
  void TimeUp(Device* device) {
    if (EndReplyWait(&device->wait, true)) {
      std::string held = std::move(device->held);
      Answer(device, held);
      return;
    }
    RecordNoReply(&device->link.ledger);
    ProbeResult result;
    result.status = ProbeStatus::kExchanged;
    result.outcome.letter = device->letter;
    result.outcome.error = "no reply";
    Land(device, &result);
  }

  // The device's probe in flight is done: its result goes out and the
  // device's next probe gets its turn.
  void Land(Device* device, ProbeResult* result) {
    device->inFlight = false;
    device->held.clear();
    // The drops are counted as they come; their lines are not wanted here.
    NoticeLine line;
    for (DropKind kind : kDropKinds) TakeDropNotice(&device->wait, kind, line);
    for (std::size_t i = 0; i < flying_.size(); ++i) {
      if (flying_[i] != device) continue;
      flying_[i] = flying_.back();
      flying_.pop_back();
      break;
    }
    result->outcome.elapsedMs = NowMs() - device->current.handedOverMs;
    Deliver(&device->current, result);
    ReleaseLane(device);  // a device waiting on the lane goes first, then this one again
    if (!device->queue.empty()) ready_.push_back(device);
  }

  void Finish(Waiting* waiting, ProbeStatus status, const std::string& why) {
    ProbeResult result;
    result.status = status;
    result.error = why;
    Deliver(waiting, &result);
  }

  void Deliver(Waiting* waiting, ProbeResult* result) {
    result->seconds = static_cast<double>(NowMs() - waiting->handedOverMs) / 1000;
    ProbeDone done = std::move(waiting->request.done);
    --waiting_;
    if (done) done(*result);
  }

  // Ends every probe not done yet and closes the channels.
  void EndAll() {
    std::vector<Waiting> batch;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      batch.swap(incoming_);
    }
    const std::string why = "the exporter is stopping";
    for (Waiting& waiting : batch) Finish(&waiting, ProbeStatus::kStopping, why);
    for (auto& [key, device] : devices_) {
      if (device->inFlight) Finish(&device->current, ProbeStatus::kStopping, why);
      for (Waiting& waiting : device->queue) Finish(&waiting, ProbeStatus::kStopping, why);
    }
    for (const auto& [port, channel] : channels_) DisposeUDPChannel(channel);
  }

  void ReportOnce(bool* reported, const std::string& line) {
    if (*reported) return;
    *reported = true;
    std::fprintf(stderr, "ombrel-exporter: %s\n", line.c_str());
  }

  const ProbeSettings settings_;
  std::thread thread_;

  // Shared with the threads that hand probes over.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Waiting> incoming_;
  bool stopping_ = false;
  std::atomic<std::uint64_t> waiting_{0};
  std::atomic<std::uint64_t> strangers_{0};
  std::atomic<std::uint64_t> late_{0};
  std::atomic<std::uint64_t> stale_{0};
  std::atomic<std::uint64_t> otherLetter_{0};

  // The exchange's thread only.
  std::map<std::string, std::unique_ptr<Device>> devices_;
  std::unordered_multimap<std::uint64_t, Device*> byAddress_;  // by address and reply port
  std::deque<Device*> ready_;                                  // devices with a probe to start
  std::unordered_map<std::uint64_t, Device*> laneBusy_;        // by address and reply port
  std::unordered_map<std::uint64_t, std::deque<Device*>> laneWaiters_;
  std::vector<Device*> flying_;  // devices with a frame in flight
  std::map<int, unsigned> channels_;
  std::set<int> receiving_;  // ports opened for replies
  std::vector<int> receivePorts_;
  std::vector<unsigned> receiveChannels_;  // of receivePorts_, in that order
  std::unique_ptr<bool[]> readyFlags_;
  bool strangerReported_ = false;
  bool readReported_ = false;
  char buffer_[kDatagramBufferSize];
};

std::unique_ptr<Exchange> Running;

}  // namespace

int StartProbeExchange(const ProbeSettings& settings, std::string* error) {
  if (Running) {
    *error = "the probe exchange runs already";
    return -1;
  }
  Running = std::make_unique<Exchange>(settings);
  Running->Start();
  return 0;
}

void SubmitProbe(ProbeRequest request) {
  if (!Running) {
    ProbeResult result;
    result.status = ProbeStatus::kStopping;
    result.error = "the exporter is stopping";
    request.done(result);
    return;
  }
  Running->Submit(std::move(request));
}

std::uint64_t ProbesWaiting() { return Running ? Running->WaitingCount() : 0; }

ProbeDrops ProbeDropCounts() { return Running ? Running->Drops() : ProbeDrops{}; }

void StopProbeExchange() {
  if (Running) Running->Stop();
}
