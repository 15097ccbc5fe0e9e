// The exporter's answers over HTTP: GET /probe checked, sent to its device
// in its turn and answered as metrics; /metrics with the exporter's own;
// a landing page at /. It reaches the network and the clocks only through
// the exchange engine's interfaces, and the device list through a
// DeviceFinder, so that every probe runs as well on a fake network and a
// virtual clock.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "http_server.h"
#include "probe_exchange.h"
#include "probe_exposition.h"
#include "probe_handover.h"
#include "probe_report_limit.h"
#include "probe_request.h"

struct ProbeHandlerSettings {
  std::set<std::string> allowed;  ///< the commands probes may send
  double maxTimeoutSeconds = kDefaultMaxScrapeTimeoutSeconds;  ///< the longest scrape timeout given
  std::size_t clientQueue = 32;  ///< probes of one device one client address may have open
  int timeoutMs = kDefaultReplyTimeoutMs;  ///< per frame
  int portIdleMs = kSharedPortIdleMs;      ///< a reply port idle this long is let go; 0: kept
};

class ProbeHandler {
 public:
  /// Probes over `transport`, opened, on `clock`, their devices looked up
  /// in `finder`; lines for standard error go to `report`, each line about
  /// probes at most once a minute.
  ProbeHandler(ExchangeTransport* transport, EngineClock* clock, DeviceFinder* finder,
               ProbeHandlerSettings settings, ProbeReport report);
  /// Stops, as Stop does.
  ~ProbeHandler() { Stop(); }
  ProbeHandler(const ProbeHandler&) = delete;
  ProbeHandler& operator=(const ProbeHandler&) = delete;

  /// Answers `request` through `reply`, at once or once its probe is done;
  /// as the HTTP server calls it, and never blocking.
  void Handle(const HttpRequest& request, const std::shared_ptr<HttpReply>& reply);
  /// Does the probes' exchanges on a thread of its own, until Stop.
  void Start() { exchange_.Start(); }
  /// Does the exchanges of the probes handed over, and of those handed
  /// over meanwhile, on the caller's thread until none is left; instead of Start.
  void Run() { exchange_.Run(); }
  /// Answers every probe still waiting as stopping, and every later one.
  void Stop() {
    stopping_ = true;
    exchange_.Stop();
    handover_.Stop();
  }

 private:
  void Count(ProbeCount outcome) { ++counts_[static_cast<std::size_t>(outcome)]; }
  void Report(const std::string& line);
  HttpResponse ProbeResponse(const std::string& target, const ProbeResult& result,
                             ExpositionFormat format);
  void Probe(const HttpRequest& request, const std::shared_ptr<HttpReply>& reply);
  HttpResponse OwnMetrics(ExpositionFormat format);

  ProbeHandlerSettings settings_;
  ProbeReport report_;
  EngineClock* clock_;
  /// Probes by outcome, for /metrics.
  std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(ProbeCount::kCount)> counts_{};
  /// Probes held to a bound, for /metrics.
  std::atomic<std::uint64_t> refusedClientQueue_{0};
  std::atomic<std::uint64_t> droppedClientGone_{0};
  std::atomic<std::uint64_t> timeoutsCapped_{0};
  std::atomic<bool> stopping_{false};
  std::mutex reportMutex_;
  ProbeReportLimit reportLimit_;  ///< lines about probes, each at most once a minute
  ProbeExchange exchange_;
  ProbeHandover handover_;
};
