#include "probe_exchange.h"

#include <memory>

#include "link_text.h"
#include "terminal_text.h"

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

// Seconds since `sinceUs` on `clock`, to the microsecond.
double SecondsSince(EngineClock* clock, long long sinceUs) {
  return static_cast<double>(clock->NowUs() - sinceUs) / 1e6;
}

// A series' exchanges, one at a time, each in its turn; told once the last has ended.
struct SeriesProbe {
  ProbeDone done;
  SeriesBetween between;
  EngineClock* clock = nullptr;
  ExchangeEngine* engine = nullptr;
  std::size_t device = 0;
  std::string command;
  long long handedOverUs = 0;
  long long firstMs = 0;  // when its first exchange may begin
  long long spacingMs = 0;
  long long waitMs = 0;
  long long deadlineMs = 0;  // the probe's
  int count = 0;
  int next = 0;  // the exchange to go next
  ProbeLogs* logs = nullptr;
  std::shared_ptr<ProbeLog> log;  // null: none asked for
  bool ended = false;             // answered
  ProbeResult result;             // the worst end so far: stopping, failed, exchanged, not sent
};

using Series = std::shared_ptr<SeriesProbe>;

// When exchange `index` of the series may begin and must end, within the probe's deadline.
SeriesSlot SlotOf(const SeriesProbe& probe, int index) {
  SeriesSlot slot = SeriesSlotAt(probe.firstMs, index, probe.spacingMs, probe.waitMs);
  if (probe.deadlineMs != 0 && (slot.deadlineMs == 0 || probe.deadlineMs < slot.deadlineMs))
    slot.deadlineMs = probe.deadlineMs;
  return slot;
}

// Counts one exchange's outcome, keeping the worst end.
void Count(SeriesProbe* probe, const ExchangeOutcome& outcome) {
  ProbeResult one = ResultOf(outcome);
  ProbeResult& result = probe->result;
  result.series.Add(outcome);
  auto rank = [](ProbeStatus status) {
    return status == ProbeStatus::kStopping ? 3 : status == ProbeStatus::kFailed ? 2
                                              : status == ProbeStatus::kExchanged ? 1 : 0;
  };
  if (rank(one.status) > rank(result.status) ||
      (result.error.empty() && !one.error.empty() && rank(one.status) == rank(result.status))) {
    result.status = one.status;
    result.error = one.error;
  }
}

// Counts the exchanges from the next on as not sent, for `why`.
void CountRestUnsent(SeriesProbe* probe, const std::string& why) {
  ExchangeOutcome unsent;
  unsent.end = ExchangeEnd::kNotSent;
  unsent.error = why;
  for (; probe->next < probe->count; ++probe->next) Count(probe, unsent);
}

// Answers the probe with what its exchanges came to.
void Answer(SeriesProbe* probe) {
  if (probe->ended) return;
  probe->ended = true;
  ProbeResult& result = probe->result;
  result.isSeries = true;
  result.outcome.answered = result.series.Answered() > 0;
  result.outcome.letterOk = result.series.LettersOk();
  result.outcome.checksumOk = result.series.ChecksumsOk();
  result.outcome.payload = result.series.LastPayload();
  result.seconds = SecondsSince(probe->clock, probe->handedOverUs);
  if (probe->done) probe->done(result);
}

void GoOn(const Series& probe);

// "exchange 3 of 10", of the series' next.
std::string Ordinal(const SeriesProbe& probe) {
  return "exchange " + std::to_string(probe.next + 1) + " of " + std::to_string(probe.count);
}

// Between two exchanges: the device's other probes may take their turns.
void YieldTurn(const Series& probe) {
  probe->between(SlotOf(*probe, probe->next).notBeforeMs,
                 [probe](SeriesTurn turn, const std::string& why) {
                   if (turn == SeriesTurn::kGo) return GoOn(probe);
                   if (turn == SeriesTurn::kDrop) return;
                   CountRestUnsent(probe.get(), why);
                   Answer(probe.get());
                 });
}

// One exchange of the series is done: the next in its turn, or the answer.
void ExchangeDone(const Series& probe, const ExchangeOutcome& outcome) {
  if (probe->log) {
    probe->logs->Unwatch(probe->device);
    LogExchange(probe->log.get(), probe->command, outcome);
  }
  Count(probe.get(), outcome);
  if (outcome.end == ExchangeEnd::kStopped) probe->next = probe->count;
  if (probe->next >= probe->count) return Answer(probe.get());
  if (probe->between) return YieldTurn(probe);
  GoOn(probe);
}

// The series has the device: exchanges whose time passed while it waited
// end unsent; the next goes when it is due, else the device is yielded until it is.
void GoOn(const Series& probe) {
  long long now = probe->clock->NowMs();
  ExchangeOutcome late;
  late.end = ExchangeEnd::kNotSent;
  late.error = kNoTurnInTime;
  while (probe->next < probe->count) {
    SeriesSlot slot = SlotOf(*probe, probe->next);
    if (slot.deadlineMs != 0 && slot.deadlineMs <= now && probe->between) {
      if (probe->log) probe->log->Add(Ordinal(*probe) + ": " + kNoTurnInTime);
      Count(probe.get(), late);
      ++probe->next;
      continue;
    }
    if (slot.notBeforeMs > now && probe->between) return YieldTurn(probe);
    ExchangeRequest exchange;
    exchange.device = probe->device;
    exchange.command = probe->command;
    exchange.notBeforeMs = slot.notBeforeMs;
    exchange.deadlineMs = slot.deadlineMs;
    exchange.done = [probe](const ExchangeOutcome& outcome) { ExchangeDone(probe, outcome); };
    if (probe->log) {
      probe->log->Add(Ordinal(*probe) + ": sending '" + VisibleText(probe->command) + "'");
      probe->logs->Watch(probe->device, probe->log);
    }
    ++probe->next;
    return probe->engine->Submit(std::move(exchange));
  }
  Answer(probe.get());
}

// What the device list said of `target`, for its probe's log.
std::string LookupText(const std::string& target, const DeviceLookup& lookup) {
  const TargetDevice& device = lookup.device;
  switch (lookup.end) {
    case DeviceLookup::End::kFound:
      return "device '" + VisibleText(target) + "' at " + VisibleText(device.Address()) +
             ": frames to port " + std::to_string(device.rport) + " from local port " +
             std::to_string(device.rport) + ", replies to local port " +
             std::to_string(device.wport);
    case DeviceLookup::End::kUnknown:
      return "the device list names no '" + VisibleText(target) + "'";
    case DeviceLookup::End::kListFault:
      return "the device list cannot be used: " + VisibleText(lookup.why);
    case DeviceLookup::End::kStopping:
      break;
  }
  return kStopping;
}

}  // namespace

ProbeExchange::ProbeExchange(ExchangeTransport* transport, EngineClock* clock, DeviceFinder* finder,
                             int timeoutMs, int portIdleMs, ProbeReport report)
    : clock_(clock),
      finder_(finder),
      report_(std::move(report)),
      engine_(transport, clock, EngineSettings{timeoutMs, 0, 0, portIdleMs},
              [this](int device, const std::string& line) {
                // Devices' lines are metrics here, and the logs of the
                // probes that ask for one; the rest are strangers, told once.
                logs_.Tell(device, line);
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

EngineDrops ProbeExchange::Drops() const { return engine_.Drops(); }

double ProbeExchange::SecondsSince(long long sinceUs) { return ::SecondsSince(clock_, sinceUs); }

void ProbeExchange::Deliver(const ProbeDone& done, ProbeStatus status, const std::string& error,
                            long long handedOverUs) {
  ProbeResult result;
  result.status = status;
  result.error = error;
  result.seconds = SecondsSince(handedOverUs);
  if (done) done(result);
}

// Hands the series' exchanges over, one at a time, each in its turn and
// at its time, all within the probe's deadline.
void ProbeExchange::SubmitSeries(std::size_t device, ProbeRequest request,
                                 long long handedOverUs) {
  auto probe = std::make_shared<SeriesProbe>();
  probe->done = std::move(request.done);
  probe->between = std::move(request.between);
  probe->clock = clock_;
  probe->engine = &engine_;
  probe->device = device;
  probe->command = std::move(request.command);
  probe->handedOverUs = handedOverUs;
  probe->firstMs = (handedOverUs + 999) / 1000;  // its times never before it came
  probe->spacingMs = request.spacingMs;
  probe->waitMs = request.waitMs;
  probe->deadlineMs = request.deadlineMs;
  probe->count = request.count;
  probe->result.status = ProbeStatus::kNotSent;
  probe->logs = &logs_;
  probe->log = std::move(request.log);
  GoOn(probe);
}

void ProbeExchange::EndUnsent(ProbeRequest request, const std::string& why) {
  long long handedOver = request.arrivedUs != 0 ? request.arrivedUs : clock_->NowUs();
  if (request.log) request.log->Add("not sent: " + why);
  if (request.count == 0) return Deliver(request.done, ProbeStatus::kNotSent, why, handedOver);
  SeriesProbe probe;
  probe.done = std::move(request.done);
  probe.clock = clock_;
  probe.handedOverUs = handedOver;
  probe.count = request.count;
  probe.result.status = ProbeStatus::kNotSent;
  CountRestUnsent(&probe, why);
  Answer(&probe);
}

// Hands a probe whose device has been looked up to the engine, or ends it.
void ProbeExchange::Exchange(ProbeRequest request, const DeviceLookup& lookup,
                             long long handedOver) {
  if (request.log) request.log->Add(LookupText(request.target, lookup));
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
  std::string logged;  // the command, for the log's frame
  if (request.log) {
    request.log->Add("sending '" + VisibleText(request.command) + "'");
    logs_.Watch(id, request.log);
    logged = request.command;
  }
  exchange.command = std::move(request.command);
  exchange.deadlineMs = request.deadlineMs;
  exchange.done = [this, done = std::move(request.done), handedOver, id,
                   log = std::move(request.log),
                   command = std::move(logged)](const ExchangeOutcome& outcome) {
    if (log) {
      logs_.Unwatch(id);
      LogExchange(log.get(), command, outcome);
    }
    ProbeResult result = ResultOf(outcome);
    result.seconds = SecondsSince(handedOver);
    if (done) done(result);
  };
  engine_.Submit(std::move(exchange));
}

void ProbeExchange::Submit(ProbeRequest request) {
  long long handedOver = request.arrivedUs != 0 ? request.arrivedUs : clock_->NowUs();
  if (stopped_) return Deliver(request.done, ProbeStatus::kStopping, kStopping, handedOver);
  std::string target = request.target;
  if (request.log) request.log->Add("looking up '" + VisibleText(target) + "' in the device list");
  // The lookup may end later, on the list's reader thread.
  auto probe = std::make_shared<ProbeRequest>(std::move(request));
  finder_->Find(target, [this, probe, handedOver](const DeviceLookup& lookup) {
    Exchange(std::move(*probe), lookup, handedOver);
  });
}
