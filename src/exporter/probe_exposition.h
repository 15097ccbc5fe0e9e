// Probe outcomes and the exporter's own counters as exposition text: the
// Prometheus text format (version 0.0.4) or OpenMetrics 1.0.0, each
// metric with its HELP and TYPE lines.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "exchange_engine.h"
#include "exchange_series.h"
#include "process_figures.h"

/// The two formats a scrape may ask for.
enum class ExpositionFormat {
  kPrometheusText,  ///< text/plain; version=0.0.4
  kOpenMetrics,     ///< application/openmetrics-text; version=1.0.0
};

/// Content type of exposition text in the Prometheus text format.
constexpr char kExpositionContentType[] = "text/plain; version=0.0.4; charset=utf-8";
/// Content type of OpenMetrics text.
constexpr char kOpenMetricsContentType[] =
    "application/openmetrics-text; version=1.0.0; charset=utf-8";

/// The format that answers a request with the Accept header `accept` (null:
/// none): OpenMetrics when it accepts application/openmetrics-text (of
/// version 1.0.0, or of none named) at least as gladly as text/plain,
/// else the Prometheus text format.
ExpositionFormat FormatFor(const std::string* accept);

/// The content type of `format`.
const char* ContentTypeOf(ExpositionFormat format);

/// `bytes` as a label value between its quotes: backslash, double quote and
/// line feed escaped as the format asks; bytes that are not UTF-8 written
/// as the text "\xff" (its backslash escaped in turn).
std::string ExpositionLabelValue(std::string_view bytes);

/// The metrics of one probe: success (a reply that passed both checks; for
/// a series, at least one reply and every reply passed both), its duration,
/// the two checks, and the reply's payload when one came (a series' last).
/// With `series`, also its exchanges, answers and round trips (NaN when
/// nothing was answered).
std::string ProbeExposition(const ExchangeOutcome& outcome, double durationSeconds,
                            const SeriesTally* series, ExpositionFormat format);

/// How a request to /probe ended, as the exporter counts them.
enum class ProbeCount {
  kSuccess,      ///< answered, both checks passed
  kCheckFailed,  ///< answered, the letter or the checksum wrong
  kNoReply,      ///< the frame went out, no reply in time
  kNotSent,      ///< no frame went out: the send failed or no time was left
  kRefused,      ///< the command is not allowed (403)
  kBadRequest,   ///< missing or unknown target, bad parameters (400)
  kFailed,       ///< the exporter could not probe: device list, ports, stopping
  kCount
};

/// The exporter's own figures for /metrics.
struct ExporterFigures {
  std::array<std::uint64_t, static_cast<std::size_t>(ProbeCount::kCount)> probes{};
  EngineDrops dropped;            ///< datagrams that were not the reply awaited, by reason
  std::uint64_t waiting = 0;      ///< probes not yet answered
  std::uint64_t refusedClientQueue = 0;  ///< probes refused: their address had its share of the device
  std::uint64_t droppedClientGone = 0;   ///< probes dropped before their turn: their client went
  std::uint64_t timeoutsCapped = 0;      ///< probes whose scrape timeout was cut to the longest allowed
  std::uint64_t connectionsOpen = 0;
  /// Connections refused: every place taken ([0]), their address's share taken ([1]).
  std::array<std::uint64_t, 2> connectionsRefused{};
  /// Connections cut: silent, slow or idle too long, idle to make room, their client gone.
  std::array<std::uint64_t, 4> connectionsCut{};
  bool processKnown = false;  ///< `process` was read; else the process_* metrics are left out
  ProcessFigures process;
};

/// /metrics: build information, probes by outcome, dropped datagrams, probes
/// waiting, probes held to a bound, connections open, refused and cut, and
/// the standard process_* metrics when they are known.
std::string ExporterExposition(const ExporterFigures& figures, ExpositionFormat format);
