// The exposition text in process: which format a scrape's Accept header
// gets, and what each format writes for a probe, a series and /metrics.
#include "probe_exposition.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// What Prometheus 2 sends when it may take OpenMetrics.
constexpr char kPrometheusAccept[] =
    "application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;"
    "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1";

// Each case gives one Accept header and the format it must get. Weights decide between the two
// types: text/plain at its implied 1 beats OpenMetrics at 0.5, while a tie at 0.3 each goes to
// OpenMetrics. A wildcard alone, a version other than 1.0.0 or a weight of 0 does not ask for
// OpenMetrics, and empty or malformed elements before a good one do not hide it.
TEST(ExpositionFormatTest, OpenMetricsOnlyWhenTheScrapeAsksForIt) {
  struct Case {
    const char* accept;  // null: no header
    ExpositionFormat format;
  } cases[] = {
      {nullptr, ExpositionFormat::kPrometheusText},
      {kPrometheusAccept, ExpositionFormat::kOpenMetrics},
      {"application/openmetrics-text", ExpositionFormat::kOpenMetrics},
      {"Application/OpenMetrics-Text; Version=1.0.0", ExpositionFormat::kOpenMetrics},
      {"text/plain;version=0.0.4", ExpositionFormat::kPrometheusText},
      {"*/*", ExpositionFormat::kPrometheusText},
      {"", ExpositionFormat::kPrometheusText},
      {"application/openmetrics-text;version=0.0.1", ExpositionFormat::kPrometheusText},
      {"application/openmetrics-text;q=0", ExpositionFormat::kPrometheusText},
      {"text/plain, application/openmetrics-text;q=0.5", ExpositionFormat::kPrometheusText},
      {"text/plain;q=0.3 , application/openmetrics-text ; q=0.3", ExpositionFormat::kOpenMetrics},
      {"application/json", ExpositionFormat::kPrometheusText},
      {",,;;=,application/openmetrics-text;version=1.0.0", ExpositionFormat::kOpenMetrics},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accept == nullptr ? "(none)" : c.accept);
    // A std::string cannot be built from a null pointer, so a missing header gets an empty string
    // here and is passed on as null below. That keeps "no header" and "empty header" two separate
    // cases.
    std::string accept = c.accept == nullptr ? "" : c.accept;
    EXPECT_EQ(FormatFor(c.accept == nullptr ? nullptr : &accept), c.format);
  }
  // The types are spelled out instead of taken from the header's constants, so that a change to a
  // constant fails here.
  EXPECT_STREQ(ContentTypeOf(ExpositionFormat::kOpenMetrics),
               "application/openmetrics-text; version=1.0.0; charset=utf-8");
  EXPECT_STREQ(ContentTypeOf(ExpositionFormat::kPrometheusText),
               "text/plain; version=0.0.4; charset=utf-8");
}

// A reply that came after `us` microseconds with payload "V1" and a right checksum. With
// `letterOk` false it is still answered, but fails one of the two checks.
ExchangeOutcome Answer(long long us, bool letterOk = true) {
  ExchangeOutcome outcome;
  outcome.end = ExchangeEnd::kAnswered;
  outcome.answered = true;
  outcome.letterOk = letterOk;
  outcome.checksumOk = true;
  outcome.payload = "V1";
  outcome.elapsedUs = us;
  return outcome;
}

// The lines of `text` that are samples, not comments.
std::vector<std::string> Samples(const std::string& text) {
  std::vector<std::string> samples;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    // On a last line without a line feed `end` is npos; the count is then larger than what is
    // left, and substr stops at the end of the text.
    std::string line = text.substr(at, end - at);
    // rfind from position 0 can match only at the start of the line, so this drops HELP, TYPE and
    // EOF lines. An empty line is kept as a sample, so a stray one makes the comparisons fail.
    if (line.rfind("#", 0) != 0) samples.push_back(line);
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return samples;
}

// Five exchanges, three of them answered, give the same samples in both formats. The average is
// over the answered ones alone: (1234 + 987 + 2001) / 3 = 1407.3 us, written 0.001407. Success is
// 1 although two exchanges got no reply, because every reply that came passed both checks.
TEST(ProbeExpositionTest, ASeriesHasItsExchangesAnswersAndRoundTrips) {
  SeriesTally series;
  // -1 marks an exchange without a reply: a default outcome, which raises the exchanges but
  // neither the answers nor the round trips.
  for (long long us : {1234, -1, 987, -1, 2001}) series.Add(us < 0 ? ExchangeOutcome{} : Answer(us));
  // The combined outcome gives the checks and the payload. Its elapsed time of 0 must not show up,
  // since the round trips come from the tally: the least expected is 0.000987.
  ExchangeOutcome combined = Answer(0);
  std::vector<std::string> expected = {
      "ombrel_probe_success 1",
      "ombrel_probe_duration_seconds 1.234567",
      "ombrel_probe_letter_ok 1",
      "ombrel_probe_checksum_ok 1",
      "ombrel_probe_exchanges 5",
      "ombrel_probe_answered 3",
      "ombrel_probe_rtt_min_seconds 0.000987",
      "ombrel_probe_rtt_avg_seconds 0.001407",
      "ombrel_probe_rtt_max_seconds 0.002001",
      "ombrel_probe_reply_info{payload=\"V1\"} 1",
  };
  for (ExpositionFormat format :
       {ExpositionFormat::kPrometheusText, ExpositionFormat::kOpenMetrics}) {
    // The seventh decimal of the duration is there to be rounded away: seconds are written with
    // six, here 1.234567.
    std::string text = ProbeExposition(combined, 1.2345671, &series, format);
    std::vector<std::string> samples = Samples(text);
    if (format == ExpositionFormat::kOpenMetrics) {
      // OpenMetrics wants the EOF line as the very last, so the end of the text is compared, not
      // just searched for.
      EXPECT_EQ(text.substr(text.size() - 6), "# EOF\n");
      // In OpenMetrics the info family drops the _info suffix that its sample keeps. The
      // Prometheus text format has no info type, so there the same sample is a gauge under its
      // full name.
      EXPECT_NE(text.find("# TYPE ombrel_probe_reply info\n"), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.find("# EOF"), std::string::npos);
      EXPECT_NE(text.find("# TYPE ombrel_probe_reply_info gauge\n"), std::string::npos) << text;
    }
    EXPECT_EQ(samples, expected) << text;
    EXPECT_NE(text.find("# TYPE ombrel_probe_rtt_avg_seconds gauge\n"), std::string::npos);
  }
}

// Two edges of the optional metrics: a series that nobody answered, and a probe that is no series.
TEST(ProbeExpositionTest, NoAnswerNoRoundTripAndNoSeriesNoSeriesGauges) {
  SeriesTally silent;
  silent.Add(ExchangeOutcome{});
  silent.Add(ExchangeOutcome{});
  std::vector<std::string> samples =
      Samples(ProbeExposition(ExchangeOutcome{}, 0.9, &silent, ExpositionFormat::kPrometheusText));
  // Unanswered round trips are NaN, not 0, which would read as an instant reply, and without a
  // payload there is no reply_info line. The extra parentheses around the vector keep the macro
  // from splitting its arguments at the commas within the braces.
  EXPECT_EQ(samples, (std::vector<std::string>{
                         "ombrel_probe_success 0", "ombrel_probe_duration_seconds 0.900000",
                         "ombrel_probe_letter_ok 0", "ombrel_probe_checksum_ok 0",
                         "ombrel_probe_exchanges 2", "ombrel_probe_answered 0",
                         "ombrel_probe_rtt_min_seconds NaN", "ombrel_probe_rtt_avg_seconds NaN",
                         "ombrel_probe_rtt_max_seconds NaN"}));
  // The letter is wrong and the checksum right, so success is 0, yet the payload is still shown
  // because a reply came. The null series leaves out the exchanges, answers and round trips.
  std::string single = ProbeExposition(Answer(5, false), 0.000593, nullptr,
                                       ExpositionFormat::kPrometheusText);
  EXPECT_EQ(Samples(single), (std::vector<std::string>{
                                 "ombrel_probe_success 0", "ombrel_probe_duration_seconds 0.000593",
                                 "ombrel_probe_letter_ok 0", "ombrel_probe_checksum_ok 1",
                                 "ombrel_probe_reply_info{payload=\"V1\"} 1"}));
}

// Compares the whole text, so the wording of each HELP line, the order of the families and the
// order of the labels are all fixed here. A counter's samples end in _total, while its HELP and
// TYPE lines go without it.
TEST(ExporterExpositionTest, OpenMetricsNamesCounterAndInfoFamiliesWithoutTheirSuffix) {
  // processKnown stays false, which leaves out the process_* metrics; their values would change
  // from run to run and could not be compared as fixed text.
  ExporterFigures figures;
  // Only one outcome is set: the other six must still be written, with 0.
  figures.probes[static_cast<std::size_t>(ProbeCount::kSuccess)] = 7;
  // Each reason its own count, so that one reported under another shows.
  figures.dropped.duplicate = 1;
  figures.dropped.late = 2;
  figures.dropped.otherLetter = 3;
  figures.dropped.stale = 4;
  figures.dropped.strangers = 5;
  figures.waiting = 1;
  figures.refusedClientQueue = 5;
  figures.connectionsOpen = 3;
  // The place in the array is not the place in the text: entry 2 is written second, since the
  // reasons come out in alphabetical order.
  figures.connectionsCut[2] = 4;  // evicted
  std::string text = ExporterExposition(figures, ExpositionFormat::kOpenMetrics);
  // OMBREL_VERSION is a string literal joined to its neighbours at compile time, so the test must
  // be built with the same version as the exposition code.
  std::string expected =
      "# HELP ombrel_exporter_build A metric with a constant '1' value labelled by the "
      "exporter's version.\n"
      "# TYPE ombrel_exporter_build info\n"
      "ombrel_exporter_build_info{version=\"" OMBREL_VERSION "\"} 1\n"
      "# HELP ombrel_exporter_probes Probe requests by outcome.\n"
      "# TYPE ombrel_exporter_probes counter\n"
      "ombrel_exporter_probes_total{outcome=\"success\"} 7\n"
      "ombrel_exporter_probes_total{outcome=\"check_failed\"} 0\n"
      "ombrel_exporter_probes_total{outcome=\"no_reply\"} 0\n"
      "ombrel_exporter_probes_total{outcome=\"not_sent\"} 0\n"
      "ombrel_exporter_probes_total{outcome=\"refused\"} 0\n"
      "ombrel_exporter_probes_total{outcome=\"bad_request\"} 0\n"
      "ombrel_exporter_probes_total{outcome=\"failed\"} 0\n"
      "# HELP ombrel_exporter_dropped_datagrams Datagrams that were not the reply awaited, by "
      "reason.\n"
      "# TYPE ombrel_exporter_dropped_datagrams counter\n"
      "ombrel_exporter_dropped_datagrams_total{reason=\"duplicate\"} 1\n"
      "ombrel_exporter_dropped_datagrams_total{reason=\"late\"} 2\n"
      "ombrel_exporter_dropped_datagrams_total{reason=\"other_letter\"} 3\n"
      "ombrel_exporter_dropped_datagrams_total{reason=\"stale\"} 4\n"
      "ombrel_exporter_dropped_datagrams_total{reason=\"stranger\"} 5\n"
      "# HELP ombrel_exporter_probes_waiting Probes not yet answered.\n"
      "# TYPE ombrel_exporter_probes_waiting gauge\n"
      "ombrel_exporter_probes_waiting 1\n"
      "# HELP ombrel_exporter_probes_refused Probes refused or dropped by a bound before "
      "anything was sent, by reason.\n"
      "# TYPE ombrel_exporter_probes_refused counter\n"
      "ombrel_exporter_probes_refused_total{reason=\"client_gone\"} 0\n"
      "ombrel_exporter_probes_refused_total{reason=\"client_queue\"} 5\n"
      "# HELP ombrel_exporter_probe_timeouts_capped Probes whose scrape timeout was longer than "
      "the longest allowed.\n"
      "# TYPE ombrel_exporter_probe_timeouts_capped counter\n"
      "ombrel_exporter_probe_timeouts_capped_total 0\n"
      "# HELP ombrel_exporter_connections_open HTTP connections open.\n"
      "# TYPE ombrel_exporter_connections_open gauge\n"
      "ombrel_exporter_connections_open 3\n"
      "# HELP ombrel_exporter_connections_refused HTTP connections refused, by the limit that "
      "refused them.\n"
      "# TYPE ombrel_exporter_connections_refused counter\n"
      "ombrel_exporter_connections_refused_total{reason=\"address_limit\"} 0\n"
      "ombrel_exporter_connections_refused_total{reason=\"limit\"} 0\n"
      "# HELP ombrel_exporter_connections_cut HTTP connections the exporter closed before their "
      "client did, by reason.\n"
      "# TYPE ombrel_exporter_connections_cut counter\n"
      "ombrel_exporter_connections_cut_total{reason=\"client_gone\"} 0\n"
      "ombrel_exporter_connections_cut_total{reason=\"evicted\"} 4\n"
      "ombrel_exporter_connections_cut_total{reason=\"no_request\"} 0\n"
      "ombrel_exporter_connections_cut_total{reason=\"request_timeout\"} 0\n"
      "# EOF\n";
  EXPECT_EQ(text, expected);
  // The Prometheus text format names each family as its samples, as before.
  std::string plain = ExporterExposition(figures, ExpositionFormat::kPrometheusText);
  EXPECT_NE(plain.find("# TYPE ombrel_exporter_probes_total counter\n"), std::string::npos);
  EXPECT_NE(plain.find("# TYPE ombrel_exporter_build_info gauge\n"), std::string::npos);
  EXPECT_EQ(plain.find("# EOF"), std::string::npos);
  // The formats differ in their comment lines only: the samples agree in name, labels, value and
  // order, so a query works on either.
  EXPECT_EQ(Samples(plain), Samples(text.substr(0, text.size() - 6)));
}

}  // namespace
