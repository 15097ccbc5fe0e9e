/*
 * Writes metrics text for scrapers, in either the Prometheus text format or OpenMetrics, for one
 * probe's result or for the exporter's own running figures. The format is first settled from the
 * request's Accept header and must then be passed unchanged to the content type and to the
 * exposition, since names, types and the ending differ between the two. Each exposition builds one
 * string from front to back: a family's HELP and TYPE lines, then its samples, then the next
 * family, and last the end marker. Nothing is kept between calls; the families are constants and
 * the figures come in as arguments.
 */
#include "probe_exposition.h"

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "terminal_text.h"

namespace {

// The kind decides two things: the word on the TYPE line, and how many characters OpenMetrics
// strips from the family's name. A counter's name must therefore end in "_total" and an info's in
// "_info", as nothing checks it when the suffix is cut.
enum class Kind { kGauge, kCounter, kInfo };

// One metric family: `name` is its samples' name (a counter's with
// "_total", an info's with "_info"), which the Prometheus text format
// also names the family by; OpenMetrics names it without the suffix.
struct Family {
  const char* name;
  Kind kind;
  // Written to the HELP line as it stands, without escaping, so it must stay on one line and hold
  // no backslash.
  const char* help;
};

// For OpenMetrics "ombrel_probe_reply_info" loses 5 characters and becomes "ombrel_probe_reply",
// while a gauge keeps its whole name. Only the HELP and TYPE lines use this result; samples keep
// the full name in both formats.
std::string FamilyName(const Family& family, ExpositionFormat format) {
  std::string name = family.name;
  if (format == ExpositionFormat::kOpenMetrics && family.kind != Kind::kGauge)
    name.resize(name.size() - (family.kind == Kind::kCounter ? 6 : 5));  // "_total", "_info"
  return name;
}

const char* TypeName(Kind kind, ExpositionFormat format) {
  if (kind == Kind::kCounter) return "counter";
  // The Prometheus text format has no info type: a gauge of 1 stands for it.
  return kind == Kind::kInfo && format == ExpositionFormat::kOpenMetrics ? "info" : "gauge";
}

// Must come once per family, directly before its samples: both formats expect a family's lines to
// stand together.
void AppendMetric(std::string* out, const Family& family, ExpositionFormat format) {
  std::string name = FamilyName(family, format);
  *out += "# HELP " + name + ' ' + family.help + "\n# TYPE " + name + ' ' +
          TypeName(family.kind, format) + '\n';
}

void AppendSample(std::string* out, const char* name, const std::string& value) {
  *out += name;
  *out += ' ';
  *out += value;
  *out += '\n';
}

// A family of one sample without labels.
void AppendSingle(std::string* out, const Family& family, const std::string& value,
                 ExpositionFormat format) {
  AppendMetric(out, family, format);
  AppendSample(out, family.name, value);
}

// OpenMetrics demands this marker as the last line, and a parser takes text without it as cut
// short. Nothing may be appended after this call.
void End(std::string* out, ExpositionFormat format) {
  if (format == ExpositionFormat::kOpenMetrics) *out += "# EOF\n";
}

std::string Flag(bool value) { return value ? "1" : "0"; }

std::string Seconds(double seconds) {
  char text[32];
  // Six decimals keep whole microseconds, the resolution of the clock: 12345 us comes in as
  // 0.012345 and goes out as "0.012345".
  std::snprintf(text, sizeof text, "%.6f", seconds);
  return text;
}

// Microseconds as seconds; NaN without any.
std::string RoundTrip(const SeriesTally& series, long long us) {
  // Without a reply there is no round trip to tell of, and a 0 would read as an immediate answer.
  // NaN is a valid sample value in both formats and keeps the family present.
  if (series.Answered() == 0) return "NaN";
  return Seconds(static_cast<double>(us) / 1e6);
}

constexpr Family kSuccess{"ombrel_probe_success", Kind::kGauge,
                          "Whether a reply came and passed the letter and checksum checks; for a "
                          "series, whether one came and every one passed."};
constexpr Family kDuration{"ombrel_probe_duration_seconds", Kind::kGauge,
                           "How long the probe took, waiting for its turn at the device included."};
constexpr Family kLetterOk{"ombrel_probe_letter_ok", Kind::kGauge,
                           "Whether the reply carried the sequence letter of the frame."};
constexpr Family kChecksumOk{"ombrel_probe_checksum_ok", Kind::kGauge,
                             "Whether the reply carried the checksum of its payload."};
constexpr Family kReply{"ombrel_probe_reply_info", Kind::kInfo, "The payload of the reply."};
// A gauge although it counts: the figure belongs to one probe's series and starts again with the
// next probe, so it may fall from one scrape to the next.
constexpr Family kExchanges{"ombrel_probe_exchanges", Kind::kGauge,
                            "Exchanges the probe's series had with the device."};
constexpr Family kAnswered{"ombrel_probe_answered", Kind::kGauge,
                           "Exchanges of the series that got a reply."};
constexpr Family kRttMin{"ombrel_probe_rtt_min_seconds", Kind::kGauge,
                         "The shortest round trip of the series' replies."};
constexpr Family kRttAvg{"ombrel_probe_rtt_avg_seconds", Kind::kGauge,
                         "The mean round trip of the series' replies."};
constexpr Family kRttMax{"ombrel_probe_rtt_max_seconds", Kind::kGauge,
                         "The longest round trip of the series' replies."};

void AppendSeries(std::string* out, const SeriesTally& series, ExpositionFormat format) {
  AppendSingle(out, kExchanges, std::to_string(series.Exchanges()), format);
  AppendSingle(out, kAnswered, std::to_string(series.Answered()), format);
  AppendSingle(out, kRttMin, RoundTrip(series, series.MinUs()), format);
  AppendSingle(out, kRttAvg, RoundTrip(series, series.AvgUs()), format);
  AppendSingle(out, kRttMax, RoundTrip(series, series.MaxUs()), format);
}

// Indexed by ProbeCount, so the names must stand in the order of its enumerators. The assertion
// below catches a missing or extra name, but not two that are swapped.
constexpr const char* kProbeCountNames[] = {"success", "check_failed", "no_reply", "not_sent",
                                            "refused", "bad_request",  "failed"};
static_assert(sizeof kProbeCountNames / sizeof kProbeCountNames[0] ==
              static_cast<std::size_t>(ProbeCount::kCount));

// One media range of an Accept header: its type, its version parameter
// ("" when none) and its quality.
struct MediaRange {
  std::string type;
  std::string version;
  // HTTP gives a media range without a "q" parameter the full quality of 1.
  double quality = 1;
};

std::string Trimmed(const std::string& text) {
  std::size_t first = text.find_first_not_of(" \t");
  // Text of blanks alone would make the substr below start at npos and throw.
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Changes ASCII letters only, whatever the locale; media types and parameter names compare without
// regard to case.
std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Splits at semicolons: the first part is the type, the others are parameters in any order.
// "application/openmetrics-text; version=1.0.0; q=0.5" gives that type, version "1.0.0" and
// quality 0.5. A trailing semicolon yields one empty part, whose key matches nothing.
MediaRange ParseRange(const std::string& text) {
  MediaRange range;
  std::size_t at = 0;
  for (bool first = true; at != std::string::npos; first = false) {
    std::size_t end = text.find(';', at);
    std::string part = Trimmed(text.substr(at, end == std::string::npos ? end : end - at));
    at = end == std::string::npos ? end : end + 1;
    if (first) {
      range.type = Lower(part);
      continue;
    }
    std::size_t equals = part.find('=');
    // Without an equals sign `equals` is npos, so the whole part becomes the key and the value
    // stays empty.
    std::string key = Lower(Trimmed(part.substr(0, equals)));
    std::string value = equals == std::string::npos ? "" : Trimmed(part.substr(equals + 1));
    // atof returns 0 for text that is no number, so a range with an unreadable quality counts as
    // not accepted.
    if (key == "q") range.quality = std::atof(value.c_str());
    if (key == "version") range.version = value;
  }
  return range;
}

// A reason whose count is 0 is written too, so its time series exists before the first event and a
// rate over it can see the first increase. Reasons go into the label unescaped and must be plain
// words.
void AppendByReason(std::string* out, const Family& family,
                    const std::vector<std::pair<const char*, std::uint64_t>>& counts,
                    ExpositionFormat format) {
  AppendMetric(out, family, format);
  for (const auto& [reason, count] : counts)
    *out += std::string(family.name) + "{reason=\"" + reason + "\"} " + std::to_string(count) + "\n";
}

// What the bounds on probes and connections held back.
void AppendBounds(std::string* out, const ExporterFigures& figures, ExpositionFormat format) {
  constexpr Family kRefused{"ombrel_exporter_probes_refused_total", Kind::kCounter,
                            "Probes refused or dropped by a bound before anything was sent, by reason."};
  constexpr Family kCapped{"ombrel_exporter_probe_timeouts_capped_total", Kind::kCounter,
                           "Probes whose scrape timeout was longer than the longest allowed."};
  constexpr Family kOpen{"ombrel_exporter_connections_open", Kind::kGauge,
                         "HTTP connections open."};
  constexpr Family kConnectionsRefused{"ombrel_exporter_connections_refused_total", Kind::kCounter,
                                       "HTTP connections refused, by the limit that refused them."};
  constexpr Family kCut{"ombrel_exporter_connections_cut_total", Kind::kCounter,
                        "HTTP connections the exporter closed before their client did, by reason."};
  AppendByReason(out, kRefused,
                 {{"client_gone", figures.droppedClientGone},
                  {"client_queue", figures.refusedClientQueue}},
                 format);
  AppendSingle(out, kCapped, std::to_string(figures.timeoutsCapped), format);
  AppendSingle(out, kOpen, std::to_string(figures.connectionsOpen), format);
  // The labels are in alphabetical order, not in the order of the array, so each index has to be
  // matched to its label by hand; the same holds for the cut connections below.
  AppendByReason(out, kConnectionsRefused,
                 {{"address_limit", figures.connectionsRefused[1]},
                  {"limit", figures.connectionsRefused[0]}},
                 format);
  AppendByReason(out, kCut,
                 {{"client_gone", figures.connectionsCut[3]},
                  {"evicted", figures.connectionsCut[2]},
                  {"no_request", figures.connectionsCut[0]},
                  {"request_timeout", figures.connectionsCut[1]}},
                 format);
}

}  // namespace

// Takes the highest quality found for each format and compares the two. With
// "application/openmetrics-text;version=1.0.0;q=0.5, text/plain;q=0.4" it is 0.5 against 0.4, and
// OpenMetrics is chosen.
ExpositionFormat FormatFor(const std::string* accept) {
  if (accept == nullptr) return ExpositionFormat::kPrometheusText;
  double openMetrics = 0;
  double text = 0;
  std::size_t at = 0;
  // After a trailing comma `at` equals the header's size, which substr still allows: it yields an
  // empty range that matches neither format.
  while (at != std::string::npos && at <= accept->size()) {
    std::size_t end = accept->find(',', at);
    MediaRange range =
        ParseRange(accept->substr(at, end == std::string::npos ? end : end - at));
    at = end == std::string::npos ? end : end + 1;
    // OpenMetrics has to be named outright, in version 1.0.0 or with none given. Wildcards count
    // for plain text only, so a client that accepts anything gets the Prometheus format.
    if (range.type == "application/openmetrics-text" &&
        (range.version.empty() || range.version == "1.0.0"))
      openMetrics = std::max(openMetrics, range.quality);
    if (range.type == "text/plain" || range.type == "text/*" || range.type == "*/*")
      text = std::max(text, range.quality);
  }
  // A tie goes to OpenMetrics, but only above 0: an empty header leaves both at 0 and must end in
  // plain text.
  return openMetrics > 0 && openMetrics >= text ? ExpositionFormat::kOpenMetrics
                                                : ExpositionFormat::kPrometheusText;
}

const char* ContentTypeOf(ExpositionFormat format) {
  return format == ExpositionFormat::kOpenMetrics ? kOpenMetricsContentType
                                                  : kExpositionContentType;
}

std::string ExpositionLabelValue(std::string_view bytes) {
  // Runs before the escaping below, so that a backslash in its result is doubled like one from the
  // payload and a parser reads back exactly this text.
  std::string text = EscapeInvalidUtf8(bytes);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Backslash, double quote and line feed are the characters that would end or garble a quoted
    // label value: a"b becomes a\"b.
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

// The checks are joined with `answered`, so a probe without a reply reports 0 for both whatever
// the outcome's flags hold. For a series the outcome carries the values summed up over its
// exchanges.
std::string ProbeExposition(const ExchangeOutcome& outcome, double durationSeconds,
                            const SeriesTally* series, ExpositionFormat format) {
  bool answered = outcome.answered;
  std::string out;
  AppendSingle(&out, kSuccess, Flag(answered && outcome.letterOk && outcome.checksumOk), format);
  AppendSingle(&out, kDuration, Seconds(durationSeconds), format);
  AppendSingle(&out, kLetterOk, Flag(answered && outcome.letterOk), format);
  AppendSingle(&out, kChecksumOk, Flag(answered && outcome.checksumOk), format);
  if (series != nullptr) AppendSeries(&out, *series, format);
  // Without a reply the whole family is left out, since an empty payload label would look like an
  // empty reply.
  if (answered) {
    AppendMetric(&out, kReply, format);
    out += std::string(kReply.name) + "{payload=\"" + ExpositionLabelValue(outcome.payload) +
           "\"} 1\n";
  }
  End(&out, format);
  return out;
}

// The standard process metrics, named and explained as the Prometheus client libraries do.
void AppendProcess(std::string* out, const ProcessFigures& process, ExpositionFormat format) {
  const struct {
    Family family;
    double value;
  } metrics[] = {
      {{"process_cpu_seconds_total", Kind::kCounter,
        "Total user and system CPU time spent in seconds."},
       process.cpuSeconds},
      {{"process_open_fds", Kind::kGauge, "Number of open file descriptors."}, process.openFds},
      {{"process_max_fds", Kind::kGauge, "Maximum number of open file descriptors."},
       process.maxFds},
      {{"process_virtual_memory_bytes", Kind::kGauge, "Virtual memory size in bytes."},
       process.virtualBytes},
      {{"process_resident_memory_bytes", Kind::kGauge, "Resident memory size in bytes."},
       process.residentBytes},
      {{"process_start_time_seconds", Kind::kGauge,
        "Start time of the process since unix epoch in seconds."},
       process.startTimeSeconds},
  };
  for (const auto& metric : metrics) {
    char value[40];
    // Fifteen significant digits print whole numbers below 10^15 in full: 123456789012 bytes stays
    // as it is, where plain %g would round it to 1.23457e+11.
    std::snprintf(value, sizeof value, "%.15g", metric.value);
    AppendSingle(out, metric.family, value, format);
  }
}

std::string ExporterExposition(const ExporterFigures& figures, ExpositionFormat format) {
  constexpr Family kBuild{"ombrel_exporter_build_info", Kind::kInfo,
                          "A metric with a constant '1' value labelled by the exporter's version."};
  constexpr Family kProbes{"ombrel_exporter_probes_total", Kind::kCounter,
                           "Probe requests by outcome."};
  constexpr Family kDropped{"ombrel_exporter_dropped_datagrams_total", Kind::kCounter,
                            "Datagrams that were not the reply awaited, by reason."};
  constexpr Family kWaiting{"ombrel_exporter_probes_waiting", Kind::kGauge,
                            "Probes not yet answered."};
  std::string out;
  AppendMetric(&out, kBuild, format);
  out += std::string(kBuild.name) + "{version=\"" + ExpositionLabelValue(OMBREL_VERSION) + "\"} 1\n";
  AppendMetric(&out, kProbes, format);
  // The same index reads the figures and the names, so `figures.probes` may not have more entries
  // than kProbeCountNames.
  for (std::size_t i = 0; i < figures.probes.size(); ++i)
    out += std::string(kProbes.name) + "{outcome=\"" + kProbeCountNames[i] + "\"} " +
           std::to_string(figures.probes[i]) + "\n";
  AppendByReason(&out, kDropped,
                 {{"duplicate", figures.dropped.duplicate},
                  {"late", figures.dropped.late},
                  {"other_letter", figures.dropped.otherLetter},
                  {"stale", figures.dropped.stale},
                  {"stranger", figures.dropped.strangers}},
                 format);
  AppendSingle(&out, kWaiting, std::to_string(figures.waiting), format);
  AppendBounds(&out, figures, format);
  // Unknown process figures are left out rather than written as zeros, which would pass for
  // measurements.
  if (figures.processKnown) AppendProcess(&out, figures.process, format);
  End(&out, format);
  return out;
}
