// Probe outcomes and the exporter's own counters as Prometheus exposition
// text (format version 0.0.4), each metric with its HELP and TYPE lines.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "exchange_engine.h"

/// Content type of exposition text.
constexpr char kExpositionContentType[] = "text/plain; version=0.0.4; charset=utf-8";

/// `bytes` as a label value between its quotes: backslash, double quote and
/// line feed escaped as the format asks; bytes that are not UTF-8 written
/// as the text "\xff" (its backslash escaped in turn).
std::string ExpositionLabelValue(std::string_view bytes);

/// The metrics of one probe: success (a reply that passed both checks), its
/// duration, the two checks, and the reply's payload when one came.
std::string ProbeExposition(const ExchangeOutcome& outcome, double durationSeconds);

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
  std::uint64_t strangers = 0;    ///< datagrams from no device being probed
  std::uint64_t late = 0;         ///< late replies to earlier frames
  std::uint64_t duplicate = 0;    ///< copies of replies that answered already
  std::uint64_t stale = 0;        ///< replies that came while nothing was awaited
  std::uint64_t otherLetter = 0;  ///< replies of another letter while one was held already
  std::uint64_t waiting = 0;      ///< probes not yet answered
  std::uint64_t refusedClientQueue = 0;  ///< probes refused: their address had its share of the device
  std::uint64_t droppedClientGone = 0;   ///< probes dropped before their turn: their client went
  std::uint64_t timeoutsCapped = 0;      ///< probes whose scrape timeout was cut to the longest allowed
  std::uint64_t connectionsOpen = 0;
  /// Connections refused: every place taken ([0]), their address's share taken ([1]).
  std::array<std::uint64_t, 2> connectionsRefused{};
  /// Connections cut: silent, slow or idle too long, idle to make room, their client gone.
  std::array<std::uint64_t, 4> connectionsCut{};
};

/// /metrics: build information, probes by outcome, dropped datagrams, probes
/// waiting, probes held to a bound, connections open, refused and cut.
std::string ExporterExposition(const ExporterFigures& figures);
