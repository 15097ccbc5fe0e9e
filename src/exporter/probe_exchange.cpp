#include "probe_exchange.h"

#include <memory>

#include "link_text.h"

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
  EngineClock* clock = nullptr;
  long long handedOverUs = 0;
  int left = 0;
  ProbeResult result;  // the worst end so far: stopping, failed, exchanged, not sent
};

// Seconds since `sinceUs` on `clock`, to the microsecond.
double SecondsSince(EngineClock* clock, long long sinceUs) {
  return static_cast<double>(clock->NowUs() - sinceUs) / 1e6;
}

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
  result.seconds = SecondsSince(probe->clock, probe->handedOverUs);
  if (probe->done) probe->done(result);
}

}  // namespace

ProbeExchange::ProbeExchange(ExchangeTransport* transport, EngineClock* clock,
                             DeviceFinder* finder, int timeoutMs, int portIdleMs,
                             ProbeReport report)
    : clock_(clock),
      finder_(finder),
      report_(std::move(report)),
      engine_(transport, clock, EngineSettings{timeoutMs, 0, 0, portIdleMs},
              [this](int device, const std::string& line) {
                // Devices' lines are metrics here; the rest are strangers, told once.
                if (device < 0 && !strangersTold_.exchange(true) && report_) report_(line);
              }) {}

ProbeExchange::~ProbeExchange() { Stop(); }

void ProbeExchange::Start() {
  thread_ = std::thread([this] { engine_.Serve(); });
}

void ProbeExchange::Run() { engine_.Run(); }

void ProbeExchange::Stop() {
  stopped_ = true;
  finder_->Stop();
  engine_.Stop();
  if (thread_.joinable()) thread_.join();
}

std::uint64_t ProbeExchange::Waiting() const { return engine_.Waiting(); }

ProbeDrops ProbeExchange::Drops() const {
  EngineDrops drops = engine_.Drops();
  return {drops.strangers, drops.late, drops.duplicate, drops.stale, drops.otherLetter};
}

double ProbeExchange::SecondsSince(long long sinceUs) { return ::SecondsSince(clock_, sinceUs); }

void ProbeExchange::Deliver(const ProbeDone& done, ProbeStatus status, const std::string& error,
                            long long handedOverUs) {
  ProbeResult result;
  result.status = status;
  result.error = error;
  result.seconds = SecondsSince(handedOverUs);
  if (done) done(result);
}

// Hands the series' exchanges over, each at its time, all within the probe's deadline.
void ProbeExchange::SubmitSeries(std::size_t device, ProbeRequest request,
                                 long long handedOverUs) {
  auto probe = std::make_shared<SeriesProbe>();
  probe->done = std::move(request.done);
  probe->clock = clock_;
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
    engine_.Submit(std::move(exchange));
  }
}

// Hands a probe whose device has been looked up to the engine, or ends it.
void ProbeExchange::Exchange(ProbeRequest request, const DeviceLookup& lookup,
                             long long handedOver) {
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
  std::size_t id = engine_.AddDevice(lookup.device);
  if (request.count > 0) return SubmitSeries(id, std::move(request), handedOver);
  ExchangeRequest exchange;
  exchange.device = id;
  exchange.command = std::move(request.command);
  exchange.deadlineMs = request.deadlineMs;
  exchange.done = [this, done = std::move(request.done), handedOver](const ExchangeOutcome& outcome) {
    ProbeResult result = ResultOf(outcome);
    result.seconds = SecondsSince(handedOver);
    result.outcome.elapsedMs = static_cast<long long>(result.seconds * 1000);
    if (done) done(result);
  };
  engine_.Submit(std::move(exchange));
}

void ProbeExchange::Submit(ProbeRequest request) {
  long long handedOver = request.arrivedUs != 0 ? request.arrivedUs : clock_->NowUs();
  if (stopped_) return Deliver(request.done, ProbeStatus::kStopping, kStopping, handedOver);
  std::string target = request.target;
  // The lookup may end later, on the list's reader thread.
  auto probe = std::make_shared<ProbeRequest>(std::move(request));
  finder_->Find(target, [this, probe, handedOver](const DeviceLookup& lookup) {
    Exchange(std::move(*probe), lookup, handedOver);
  });
}
