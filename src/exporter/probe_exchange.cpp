#include "probe_exchange.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "link_text.h"
#include "listed_devices.h"
#include "steady_clock.h"
#include "udp_channel.h"
#include "udp_transport.h"

namespace {

constexpr char kStopping[] = "the exporter is stopping";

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

// Seconds since `sinceUs`, to the microsecond.
double SecondsSince(long long sinceUs) { return static_cast<double>(NowUs() - sinceUs) / 1e6; }

void Deliver(const ProbeDone& done, ProbeStatus status, const std::string& error,
             long long handedOverUs) {
  ProbeResult result;
  result.status = status;
  result.error = error;
  result.seconds = SecondsSince(handedOverUs);
  if (done) done(result);
}

// The probe's result from one exchange's outcome.
ProbeResult ResultOf(const ExchangeOutcome& outcome) {
  ProbeResult result;
  result.status = StatusOf(outcome.end);
  result.outcome = outcome;
  if (result.status != ProbeStatus::kExchanged) result.error = outcome.error;
  if (outcome.end == ExchangeEnd::kStopped) result.error = kStopping;
  if (outcome.error == link_text::kNoTimeLeft)
    result.error = "no time left before the scrape timeout";
  return result;
}

// A series' exchanges as they end, told once the last has.
struct SeriesProbe {
  ProbeDone done;
  long long handedOverUs = 0;
  int left = 0;
  ProbeResult result;  // the worst end so far: stopping, failed, exchanged, not sent
};

// Keeps one exchange of the series; the last one ends the probe.
void SeriesExchangeDone(SeriesProbe* probe, const ExchangeOutcome& outcome) {
  ProbeResult one = ResultOf(outcome);
  ProbeResult& result = probe->result;
  result.series.Add(outcome);
  auto rank = [](ProbeStatus status) {
    return status == ProbeStatus::kStopping ? 3 : status == ProbeStatus::kFailed ? 2
                                              : status == ProbeStatus::kExchanged ? 1 : 0;
  };
  if (rank(one.status) > rank(result.status)) {
    result.status = one.status;
    result.error = one.error;
  }
  if (--probe->left > 0) return;
  result.isSeries = true;
  result.outcome.answered = result.series.Answered() > 0;
  result.outcome.letterOk = result.series.LettersOk();
  result.outcome.checksumOk = result.series.ChecksumsOk();
  result.outcome.payload = result.series.LastPayload();
  result.seconds = SecondsSince(probe->handedOverUs);
  if (probe->done) probe->done(result);
}

// Hands the series' exchanges over, each at its time, all within the probe's deadline.
void SubmitSeries(std::size_t device, ProbeRequest request, long long handedOverUs) {
  auto probe = std::make_shared<SeriesProbe>();
  probe->done = std::move(request.done);
  probe->handedOverUs = handedOverUs;
  probe->left = request.count;
  probe->result.status = ProbeStatus::kNotSent;
  long long first = (handedOverUs + 999) / 1000;  // its times never before it came
  for (int i = 0; i < request.count; ++i) {
    SeriesSlot slot = SeriesSlotAt(first, i, request.spacingMs, request.waitMs);
    ExchangeRequest exchange;
    exchange.device = device;
    exchange.command = request.command;
    exchange.notBeforeMs = slot.notBeforeMs;
    exchange.deadlineMs = slot.deadlineMs;
    if (request.deadlineMs != 0 && (slot.deadlineMs == 0 || request.deadlineMs < slot.deadlineMs))
      exchange.deadlineMs = request.deadlineMs;
    exchange.done = [probe](const ExchangeOutcome& outcome) {
      SeriesExchangeDone(probe.get(), outcome);
    };
    Running->engine.Submit(std::move(exchange));
  }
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

namespace {

// Hands a probe whose device has been looked up to the engine, or ends it.
void Exchange(ProbeRequest request, const DeviceLookup& lookup, long long handedOver) {
  switch (lookup.end) {
    case DeviceLookup::End::kFound:
      break;
    case DeviceLookup::End::kUnknown:
      return Deliver(request.done, ProbeStatus::kUnknownTarget, "unknown target", handedOver);
    case DeviceLookup::End::kListFault:
      return Deliver(request.done, ProbeStatus::kFailed, lookup.why, handedOver);
    case DeviceLookup::End::kStopping:
      return Deliver(request.done, ProbeStatus::kStopping, kStopping, handedOver);
  }
  std::size_t id = Running->engine.AddDevice(lookup.device);
  if (request.count > 0) return SubmitSeries(id, std::move(request), handedOver);
  ExchangeRequest exchange;
  exchange.device = id;
  exchange.command = std::move(request.command);
  exchange.deadlineMs = request.deadlineMs;
  exchange.done = [done = std::move(request.done), handedOver](const ExchangeOutcome& outcome) {
    ProbeResult result = ResultOf(outcome);
    result.seconds = SecondsSince(handedOver);
    if (done) done(result);
  };
  Running->engine.Submit(std::move(exchange));
}

}  // namespace

void SubmitProbe(ProbeRequest request) {
  long long handedOver = request.arrivedUs != 0 ? request.arrivedUs : NowUs();
  if (!Running) return Deliver(request.done, ProbeStatus::kStopping, kStopping, handedOver);
  std::string target = request.target;
  // The lookup may end later, on the list's reader thread.
  auto probe = std::make_shared<ProbeRequest>(std::move(request));
  Running->listed.Find(target, [probe, handedOver](const DeviceLookup& lookup) {
    Exchange(std::move(*probe), lookup, handedOver);
  });
}

std::uint64_t ProbesWaiting() { return Running ? Running->engine.Waiting() : 0; }

EngineDrops ProbeDropCounts() { return Running ? Running->engine.Drops() : EngineDrops{}; }

void StopProbeExchange() {
  if (!Running) return;
  Running->listed.Stop();
  Running->engine.Stop();
  if (Running->thread.joinable()) Running->thread.join();
}
