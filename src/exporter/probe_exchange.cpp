#include "probe_exchange.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "device_list.h"
#include "link_text.h"
#include "steady_clock.h"
#include "udp_channel.h"
#include "udp_transport.h"

namespace {

constexpr char kStopping[] = "the exporter is stopping";

// The device list, read again when its size or time of change differ from
// the last reading.
class ListedDevices {
 public:
  explicit ListedDevices(std::string path) : path_(std::move(path)) {}

  /// Finds `name` (the first record of that name): 1 with it in `device`,
  /// 0 when the list names no such device, -1 with the reason in `why`
  /// when the list cannot be read.
  int Find(const std::string& name, TargetDevice* device, std::string* why) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (int status = Refresh()) {
      *why = "cannot read the device list '" + path_ + "': " + std::strerror(status);
      return -1;
    }
    auto found = byName_.find(name);
    if (found == byName_.end()) return 0;
    *device = found->second;
    return 1;
  }

 private:
  int Refresh() {
    std::error_code error;
    auto changed = std::filesystem::last_write_time(path_, error);
    auto size = error ? 0 : std::filesystem::file_size(path_, error);
    if (!error && read_ && changed == changed_ && size == size_) return 0;
    std::vector<DeviceEntry> entries;
    if (int status = ReadDeviceList(path_.c_str(), &entries)) {
      read_ = false;
      return status;
    }
    byName_.clear();
    for (const DeviceEntry& entry : entries)
      byName_.emplace(entry.name, MakeTargetDevice(entry.name, entry.ipAddress,
                                                   PortNumber(entry.rport),
                                                   PortNumber(entry.wport)));  // first wins
    read_ = !error;
    changed_ = changed;
    size_ = size;
    return 0;
  }

  const std::string path_;
  std::mutex mutex_;
  bool read_ = false;
  std::filesystem::file_time_type changed_{};
  std::uintmax_t size_ = 0;
  std::unordered_map<std::string, TargetDevice> byName_;
};

ProbeStatus StatusOf(ExchangeEnd end) {
  switch (end) {
    case ExchangeEnd::kAnswered:
    case ExchangeEnd::kNoReply:
      return ProbeStatus::kExchanged;
    case ExchangeEnd::kNotSent:
      return ProbeStatus::kNotSent;
    case ExchangeEnd::kNoPorts:
      return ProbeStatus::kFailed;
    case ExchangeEnd::kStopped:
      break;
  }
  return ProbeStatus::kStopping;
}

// The engine on a thread of its own, and the device list it is handed devices from.
struct ProbeEngine {
  explicit ProbeEngine(const ProbeSettings& settings)
      : transport([this](const std::string& line) { ReportOnce(&cappedTold, line); }),
        engine(&transport, &SystemClock(), EngineSettings{settings.timeoutMs, 0, 0},
               [this](int device, const std::string& line) {
                 // Devices' lines are metrics here; the rest are strangers.
                 if (device < 0) ReportOnce(&strangersTold, line);
               }),
        listed(settings.devlistPath) {}

  void ReportOnce(bool* told, const std::string& line) {
    std::lock_guard<std::mutex> lock(reportMutex);
    if (*told) return;
    *told = true;
    std::fprintf(stderr, "ombrel-exporter: %s\n", line.c_str());
  }

  UdpTransport transport;
  ExchangeEngine engine;
  ListedDevices listed;
  std::thread thread;
  std::mutex reportMutex;
  bool cappedTold = false;
  bool strangersTold = false;
};

std::unique_ptr<ProbeEngine> Running;

void Deliver(const ProbeDone& done, ProbeStatus status, const std::string& error,
             long long handedOverMs) {
  ProbeResult result;
  result.status = status;
  result.error = error;
  result.seconds = static_cast<double>(NowMs() - handedOverMs) / 1000;
  if (done) done(result);
}

}  // namespace

int StartProbeExchange(const ProbeSettings& settings, std::string* error) {
  if (Running) {
    *error = "the probe exchange runs already";
    return -1;
  }
  auto running = std::make_unique<ProbeEngine>(settings);
  if (int status = running->transport.Open()) {
    *error = std::string("cannot wait for replies: ") + UDPStatusText(status);
    return -1;
  }
  Running = std::move(running);
  Running->thread = std::thread([] { Running->engine.Serve(); });
  return 0;
}

void SubmitProbe(ProbeRequest request) {
  long long handedOver = request.arrivedMs > 0 ? request.arrivedMs : NowMs();
  if (!Running) return Deliver(request.done, ProbeStatus::kStopping, kStopping, handedOver);
  TargetDevice device;
  std::string why;
  int found = Running->listed.Find(request.target, &device, &why);
  if (found < 0) return Deliver(request.done, ProbeStatus::kFailed, why, handedOver);
  if (found == 0)
    return Deliver(request.done, ProbeStatus::kUnknownTarget, "unknown target", handedOver);
  ExchangeRequest exchange;
  exchange.device = Running->engine.AddDevice(device);
  exchange.command = std::move(request.command);
  exchange.deadlineMs = request.deadlineMs;
  exchange.done = [done = std::move(request.done), handedOver](const ExchangeOutcome& outcome) {
    ProbeResult result;
    result.status = StatusOf(outcome.end);
    result.outcome = outcome;
    if (result.status != ProbeStatus::kExchanged) result.error = outcome.error;
    if (outcome.end == ExchangeEnd::kStopped) result.error = kStopping;
    if (outcome.error == link_text::kNoTimeLeft)
      result.error = "no time left before the scrape timeout";
    result.seconds = static_cast<double>(NowMs() - handedOver) / 1000;
    result.outcome.elapsedMs = NowMs() - handedOver;
    if (done) done(result);
  };
  Running->engine.Submit(std::move(exchange));
}

std::uint64_t ProbesWaiting() { return Running ? Running->engine.Waiting() : 0; }

ProbeDrops ProbeDropCounts() {
  if (!Running) return {};
  EngineDrops drops = Running->engine.Drops();
  return {drops.strangers, drops.late, drops.duplicate, drops.stale, drops.otherLetter};
}

void StopProbeExchange() {
  if (!Running) return;
  Running->engine.Stop();
  if (Running->thread.joinable()) Running->thread.join();
}
