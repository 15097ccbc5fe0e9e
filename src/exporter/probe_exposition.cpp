#include "probe_exposition.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "terminal_text.h"

namespace {

void AppendMetric(std::string* out, const char* name, const char* type, const char* help) {
  *out += "# HELP ";
  *out += name;
  *out += ' ';
  *out += help;
  *out += "\n# TYPE ";
  *out += name;
  *out += ' ';
  *out += type;
  *out += '\n';
}

void AppendSample(std::string* out, const char* name, const std::string& value) {
  *out += name;
  *out += ' ';
  *out += value;
  *out += '\n';
}

std::string Flag(bool value) { return value ? "1" : "0"; }

std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", seconds);
  return text;
}

constexpr const char* kProbeCountNames[] = {"success", "check_failed", "no_reply", "not_sent",
                                            "refused", "bad_request",  "failed"};
static_assert(sizeof kProbeCountNames / sizeof kProbeCountNames[0] ==
              static_cast<std::size_t>(ProbeCount::kCount));

void AppendByReason(std::string* out, const char* name,
                    const std::vector<std::pair<const char*, std::uint64_t>>& counts) {
  for (const auto& [reason, count] : counts)
    *out += std::string(name) + "{reason=\"" + reason + "\"} " + std::to_string(count) + "\n";
}

// What the bounds on probes and connections held back.
void AppendBounds(std::string* out, const ExporterFigures& figures) {
  AppendMetric(out, "ombrel_exporter_probes_refused_total", "counter",
               "Probes refused or dropped by a bound before anything was sent, by reason.");
  AppendByReason(out, "ombrel_exporter_probes_refused_total",
                 {{"client_gone", figures.droppedClientGone},
                  {"client_queue", figures.refusedClientQueue}});
  AppendMetric(out, "ombrel_exporter_probe_timeouts_capped_total", "counter",
               "Probes whose scrape timeout was longer than the longest allowed.");
  AppendSample(out, "ombrel_exporter_probe_timeouts_capped_total",
               std::to_string(figures.timeoutsCapped));
  AppendMetric(out, "ombrel_exporter_connections_open", "gauge", "HTTP connections open.");
  AppendSample(out, "ombrel_exporter_connections_open", std::to_string(figures.connectionsOpen));
  AppendMetric(out, "ombrel_exporter_connections_refused_total", "counter",
               "HTTP connections refused, by the limit that refused them.");
  AppendByReason(out, "ombrel_exporter_connections_refused_total",
                 {{"address_limit", figures.connectionsRefused[1]},
                  {"limit", figures.connectionsRefused[0]}});
  AppendMetric(out, "ombrel_exporter_connections_cut_total", "counter",
               "HTTP connections the exporter closed before their client did, by reason.");
  AppendByReason(out, "ombrel_exporter_connections_cut_total",
                 {{"client_gone", figures.connectionsCut[3]},
                  {"evicted", figures.connectionsCut[2]},
                  {"no_request", figures.connectionsCut[0]},
                  {"request_timeout", figures.connectionsCut[1]}});
}

}  // namespace

std::string ExpositionLabelValue(std::string_view bytes) {
  std::string text = EscapeInvalidUtf8(bytes);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string ProbeExposition(const ExchangeOutcome& outcome, double durationSeconds) {
  bool answered = outcome.answered;
  std::string out;
  AppendMetric(&out, "ombrel_probe_success", "gauge",
               "Whether a reply came and passed the letter and checksum checks.");
  AppendSample(&out, "ombrel_probe_success",
               Flag(answered && outcome.letterOk && outcome.checksumOk));
  AppendMetric(&out, "ombrel_probe_duration_seconds", "gauge",
               "How long the probe took, waiting for its turn at the device included.");
  AppendSample(&out, "ombrel_probe_duration_seconds", Seconds(durationSeconds));
  AppendMetric(&out, "ombrel_probe_letter_ok", "gauge",
               "Whether the reply carried the sequence letter of the frame.");
  AppendSample(&out, "ombrel_probe_letter_ok", Flag(answered && outcome.letterOk));
  AppendMetric(&out, "ombrel_probe_checksum_ok", "gauge",
               "Whether the reply carried the checksum of its payload.");
  AppendSample(&out, "ombrel_probe_checksum_ok", Flag(answered && outcome.checksumOk));
  if (answered) {
    AppendMetric(&out, "ombrel_probe_reply_info", "gauge", "The payload of the reply.");
    out += "ombrel_probe_reply_info{payload=\"" + ExpositionLabelValue(outcome.payload) + "\"} 1\n";
  }
  return out;
}

std::string ExporterExposition(const ExporterFigures& figures) {
  std::string out;
  AppendMetric(&out, "ombrel_exporter_build_info", "gauge",
               "A metric with a constant '1' value labelled by the exporter's version.");
  out += "ombrel_exporter_build_info{version=\"" + ExpositionLabelValue(OMBREL_VERSION) + "\"} 1\n";
  AppendMetric(&out, "ombrel_exporter_probes_total", "counter", "Probe requests by outcome.");
  for (std::size_t i = 0; i < figures.probes.size(); ++i)
    out += std::string("ombrel_exporter_probes_total{outcome=\"") + kProbeCountNames[i] + "\"} " +
           std::to_string(figures.probes[i]) + "\n";
  AppendMetric(&out, "ombrel_exporter_dropped_datagrams_total", "counter",
               "Datagrams that were not the reply awaited, by reason.");
  const std::pair<const char*, std::uint64_t> dropped[] = {{"duplicate", figures.duplicate},
                                                           {"late", figures.late},
                                                           {"other_letter", figures.otherLetter},
                                                           {"stale", figures.stale},
                                                           {"stranger", figures.strangers}};
  for (const auto& [reason, count] : dropped)
    out += std::string("ombrel_exporter_dropped_datagrams_total{reason=\"") + reason + "\"} " +
           std::to_string(count) + "\n";
  AppendMetric(&out, "ombrel_exporter_probes_waiting", "gauge", "Probes not yet answered.");
  AppendSample(&out, "ombrel_exporter_probes_waiting", std::to_string(figures.waiting));
  AppendBounds(&out, figures);
  return out;
}
