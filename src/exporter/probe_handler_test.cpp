// The exporter's handler in process, on the fake network and the virtual
// clock: a probe's request, its exchanges and its metrics, each frame's
// time and each answer's, to the millisecond. Every device replies
// "ANS-" and the command it heard.
#include "probe_handler.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "device_side.h"
#include "fake_network.h"
#include "frame_protocol.h"

namespace {

/// Virtual time of the requests; every time below counts from it.
constexpr long long kStart = 100'000;
constexpr char kScrapeTimeout[] = "X-Prometheus-Scrape-Timeout-Seconds";

/// The devices of a device list, looked up at once.
class FakeFinder : public DeviceFinder {
 public:
  /// `names` at 127.0.0.11 onward, each with ports of its own.
  explicit FakeFinder(const std::vector<std::string>& names) {
    for (std::size_t i = 0; i < names.size(); ++i)
      devices_[names[i]] =
          MakeTargetDevice(names[i], "127.0.0." + std::to_string(11 + i),
                           static_cast<int>(5001 + i), static_cast<int>(6001 + i));
  }
  void Find(const std::string& name, LookupDone done) override {
    DeviceLookup lookup;
    auto found = devices_.find(name);
    lookup.end = stopped_ ? DeviceLookup::End::kStopping
                 : found == devices_.end() ? DeviceLookup::End::kUnknown
                                           : DeviceLookup::End::kFound;
    if (lookup.end == DeviceLookup::End::kFound) lookup.device = found->second;
    done(lookup);
  }
  void Stop() override { stopped_ = true; }

 private:
  std::map<std::string, TargetDevice> devices_;
  bool stopped_ = false;
};

/// An HTTP reply kept with the virtual time it was sent.
class KeptReply : public HttpReply {
 public:
  explicit KeptReply(VirtualClock* clock) : clock_(clock) {}
  void Send(HttpResponse response) override {
    ++sends;
    atMs = clock_->NowMs() - kStart;
    this->response = std::move(response);
  }
  void WhenGone(std::function<void()> gone) override { this->gone = std::move(gone); }
  int sends = 0;
  std::function<void()> gone;  ///< what the client's hanging up would call
  long long atMs = -1;
  HttpResponse response;

 private:
  VirtualClock* clock_;
};

/// The samples of exposition text, by name and labels.
std::map<std::string, std::string> Samples(const std::string& text) {
  std::map<std::string, std::string> samples;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    std::size_t space = line.rfind(' ');
    if (line.empty() || line[0] == '#' || space == std::string::npos) continue;
    samples[line.substr(0, space)] = line.substr(space + 1);
  }
  return samples;
}

/// How each device answers: frame i of device NAME after delays[NAME][i]
/// (-1 or past the list: no reply).
using Delays = std::map<std::string, std::vector<long long>>;

/// The handler over the fake network, its devices answering by `delays`.
class HandlerRun {
 public:
  explicit HandlerRun(Delays delays, ProbeHandlerSettings settings = {})
      : clock_(kStart),
        transport_(&clock_, Answering(delays)),
        finder_(Names(delays)),
        handler_(&transport_, &clock_, &finder_, WithDefaults(std::move(settings)),
                 [this](const std::string& line) { reports.push_back(line); }) {}

  /// GET `path` with `query` and `headers` from `client`, handed to the
  /// handler now; `method` for another than GET.
  std::shared_ptr<KeptReply> Get(const std::string& path,
                                 std::vector<std::pair<std::string, std::string>> query = {},
                                 std::vector<std::pair<std::string, std::string>> headers = {},
                                 const std::string& client = "127.0.0.1",
                                 const std::string& method = "GET") {
    HttpRequest request{method, path, client, std::move(query), std::move(headers)};
    auto reply = std::make_shared<KeptReply>(&clock_);
    handler_.Handle(request, reply);
    return reply;
  }
  /// Does every exchange handed over.
  void Run() { handler_.Run(); }
  /// Another program holds local port `port`, or it fails with `status`.
  void FailPort(int port, int status) { transport_.FailPort(port, status); }
  /// Moves the virtual clock on to `ms` after the start.
  void AdvanceTo(long long ms) { clock_.AdvanceTo(kStart + ms); }
  /// The frames sent, "TIME:LETTERCOMMAND@DEVICE" in order.
  std::vector<std::string> Frames() const {
    std::vector<std::string> frames;
    for (const SentFrame& sent : transport_.Sent()) {
      FrameView view;
      ParseFrame(sent.bytes, &view);
      frames.push_back(std::to_string(sent.atMs - kStart) + ":" + view.letter +
                       std::string(view.command) + "@" + sent.device.name);
    }
    return frames;
  }

  std::vector<std::string> reports;

 private:
  static FakeResponder Answering(Delays delays) {
    return [delays](const SentFrame& sent) {
      std::vector<FakeReply> replies;
      FrameView view;
      if (ParseFrame(sent.bytes, &view) != FrameStatus::kGood) return replies;
      const std::vector<long long>& mine = delays.at(sent.device.name);
      if (sent.index < mine.size() && mine[sent.index] >= 0)
        replies.push_back(
            {mine[sent.index], BuildReply(view.letter, "ANS-" + std::string(view.command)), 0, 0});
      return replies;
    };
  }
  static std::vector<std::string> Names(const Delays& delays) {
    std::vector<std::string> names;
    for (const auto& device : delays) names.push_back(device.first);
    return names;
  }
  static ProbeHandlerSettings WithDefaults(ProbeHandlerSettings settings) {
    if (settings.allowed.empty()) settings.allowed.insert(kDefaultProbeCommand);
    return settings;
  }

  VirtualClock clock_;
  FakeTransport transport_;
  FakeFinder finder_;
  ProbeHandler handler_;
};

// count=4 in a 2 s scrape: 1.5 s to spend, 375 ms apart, each waiting
// 375 ms, a new letter each; answered when the last wait ends.
TEST(ProbeHandlerTest, ACountedProbeOfASilentDeviceFillsItsBudgetExactly) {
  HandlerRun run(Delays{{"silent", {}}});
  auto reply = run.Get("/probe", {{"target", "silent"}, {"count", "4"}}, {{kScrapeTimeout, "2"}});
  run.Run();
  EXPECT_EQ(run.Frames(), (std::vector<std::string>{"0:aRXR@silent", "375:bRXR@silent",
                                                    "750:cRXR@silent", "1125:dRXR@silent"}));
  ASSERT_EQ(reply->sends, 1);
  EXPECT_EQ(reply->atMs, 1500);
  EXPECT_EQ(reply->response.status, 200);
  EXPECT_EQ(Samples(reply->response.body), (std::map<std::string, std::string>{
                                               {"ombrel_probe_success", "0"},
                                               {"ombrel_probe_duration_seconds", "1.500000"},
                                               {"ombrel_probe_letter_ok", "0"},
                                               {"ombrel_probe_checksum_ok", "0"},
                                               {"ombrel_probe_exchanges", "4"},
                                               {"ombrel_probe_answered", "0"},
                                               {"ombrel_probe_rtt_min_seconds", "NaN"},
                                               {"ombrel_probe_rtt_avg_seconds", "NaN"},
                                               {"ombrel_probe_rtt_max_seconds", "NaN"},
                                           }));
}

// A series whose replies come: its round trips, and its last payload.
TEST(ProbeHandlerTest, ACountedProbeCountsItsAnswersAndRoundTrips) {
  HandlerRun run({{"dev", {10, -1, 30, 20}}});
  auto reply = run.Get("/probe", {{"target", "dev"}, {"count", "4"}, {"interval_ms", "100"}},
                       {{kScrapeTimeout, "2"}});
  run.Run();
  EXPECT_EQ(run.Frames(), (std::vector<std::string>{"0:aRXR@dev", "100:bRXR@dev", "200:cRXR@dev",
                                                    "300:dRXR@dev"}));
  EXPECT_EQ(reply->atMs, 320);
  EXPECT_EQ(Samples(reply->response.body), (std::map<std::string, std::string>{
                                               {"ombrel_probe_success", "1"},
                                               {"ombrel_probe_duration_seconds", "0.320000"},
                                               {"ombrel_probe_letter_ok", "1"},
                                               {"ombrel_probe_checksum_ok", "1"},
                                               {"ombrel_probe_exchanges", "4"},
                                               {"ombrel_probe_answered", "3"},
                                               {"ombrel_probe_rtt_min_seconds", "0.010000"},
                                               {"ombrel_probe_rtt_avg_seconds", "0.020000"},
                                               {"ombrel_probe_rtt_max_seconds", "0.030000"},
                                               {"ombrel_probe_reply_info{payload=\"ANS-RXR\"}", "1"},
                                           }));
}

// Probes of five silent devices at once: each waits what its scrape
// timeout leaves (half a second less, no longer than the reply timeout),
// and one left no time sends nothing.
TEST(ProbeHandlerTest, AWaitEndsWhereTheScrapeTimeoutLeavesIt) {
  struct Case {
    const char* header;  // the scrape timeout Prometheus sends; null: none
    long long answeredAt;
    const char* seconds;
    bool sent;
  } cases[] = {
      {"2", 1500, "1.500000", true},     // half a second before the scrape timeout
      {"1.25", 750, "0.750000", true},   //
      {"30", 4000, "4.000000", true},    // never later than the reply timeout
      {nullptr, 4000, "4.000000", true},  // Prometheus' default of 10 s assumed
      {"0.4", 0, "0.000000", false},      // no time left: nothing goes out
  };
  Delays silent;
  for (std::size_t i = 0; i < std::size(cases); ++i) silent["dev" + std::to_string(i)] = {};
  HandlerRun run(silent);
  std::vector<std::shared_ptr<KeptReply>> replies;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (cases[i].header != nullptr) headers.emplace_back(kScrapeTimeout, cases[i].header);
    replies.push_back(run.Get("/probe", {{"target", "dev" + std::to_string(i)}}, headers));
  }
  run.Run();
  EXPECT_EQ(run.Frames(), (std::vector<std::string>{"0:aRXR@dev0", "0:aRXR@dev1", "0:aRXR@dev2",
                                                    "0:aRXR@dev3"}));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].header == nullptr ? "no header" : cases[i].header);
    ASSERT_EQ(replies[i]->sends, 1);
    EXPECT_EQ(replies[i]->atMs, cases[i].answeredAt);
    EXPECT_EQ(replies[i]->response.status, 200);
    std::map<std::string, std::string> samples = Samples(replies[i]->response.body);
    EXPECT_EQ(samples["ombrel_probe_success"], "0");
    EXPECT_EQ(samples["ombrel_probe_duration_seconds"], cases[i].seconds);
  }
  EXPECT_EQ(run.reports, (std::vector<std::string>{
                             "probe of 'dev4' not sent: no time left before the scrape timeout"}));
}

// --probe.max-timeout: a day's scrape timeout is cut to the longest
// allowed, and counted.
TEST(ProbeHandlerTest, AScrapeTimeoutIsCappedAtTheLongestAllowed) {
  ProbeHandlerSettings settings;
  settings.maxTimeoutSeconds = 2;
  HandlerRun run(Delays{{"dev", {}}}, settings);
  auto reply = run.Get("/probe", {{"target", "dev"}}, {{kScrapeTimeout, "86400"}});
  run.Run();
  EXPECT_EQ(run.Frames(), (std::vector<std::string>{"0:aRXR@dev"}));
  EXPECT_EQ(reply->atMs, 1500);  // half a second before the 2 s cap, not the 4 s reply timeout
  EXPECT_EQ(Samples(reply->response.body)["ombrel_probe_duration_seconds"], "1.500000");
  auto metrics = run.Get("/metrics");
  std::map<std::string, std::string> own = Samples(metrics->response.body);
  EXPECT_EQ(own["ombrel_exporter_probe_timeouts_capped_total"], "1");
  EXPECT_EQ(own["ombrel_exporter_probes_total{outcome=\"no_reply\"}"], "1");
}

// One device's probes go one at a time: the second waits for the first,
// its duration counting from its arrival.
TEST(ProbeHandlerTest, ProbesOfOneDeviceTakeTurnsAndCountTheirWait) {
  HandlerRun run({{"dev", {40, 25}}});
  auto first = run.Get("/probe", {{"target", "dev"}});
  auto second = run.Get("/probe", {{"target", "dev"}}, {}, "127.0.0.2");
  run.Run();
  EXPECT_EQ(run.Frames(), (std::vector<std::string>{"0:aRXR@dev", "40:bRXR@dev"}));
  EXPECT_EQ(first->atMs, 40);
  EXPECT_EQ(second->atMs, 65);
  EXPECT_EQ(Samples(first->response.body)["ombrel_probe_duration_seconds"], "0.040000");
  EXPECT_EQ(Samples(second->response.body)["ombrel_probe_duration_seconds"], "0.065000");
  EXPECT_EQ(Samples(second->response.body)["ombrel_probe_success"], "1");
}

// A series of 100 exchanges 290 ms apart in a 30 s scrape takes one turn
// an exchange: another address's probe goes right after the first, not
// after the last, and the series keeps its times.
TEST(ProbeHandlerTest, ASeriesYieldsTheDeviceBetweenItsExchanges) {
  HandlerRun run({{"dev", std::vector<long long>(101, 5)}});
  auto series = run.Get("/probe", {{"target", "dev"}, {"count", "100"}, {"interval_ms", "290"}},
                        {{kScrapeTimeout, "30"}});
  auto other = run.Get("/probe", {{"target", "dev"}}, {{kScrapeTimeout, "10"}}, "127.0.0.2");
  run.Run();
  std::vector<std::string> frames = run.Frames();
  ASSERT_EQ(frames.size(), 101u);
  EXPECT_EQ(std::vector<std::string>(frames.begin(), frames.begin() + 4),
            (std::vector<std::string>{"0:aRXR@dev", "5:bRXR@dev", "290:cRXR@dev", "580:dRXR@dev"}));
  for (std::size_t i = 2; i < frames.size(); ++i)  // the series' own times, 290 ms apart
    EXPECT_EQ(frames[i].substr(0, frames[i].find(':')), std::to_string(290 * (i - 1)));
  EXPECT_EQ(other->atMs, 10);
  EXPECT_EQ(Samples(other->response.body)["ombrel_probe_success"], "1");
  EXPECT_EQ(series->atMs, 28715);
  std::map<std::string, std::string> samples = Samples(series->response.body);
  EXPECT_EQ(samples["ombrel_probe_exchanges"], "100");
  EXPECT_EQ(samples["ombrel_probe_answered"], "100");
  EXPECT_EQ(samples["ombrel_probe_success"], "1");
}

// Behind a probe of a silent device that waits its 4 s, a probe with a
// 2 s scrape is answered at its own deadline, unsent, with the reason; a
// series so, each of its exchanges counted unsent.
TEST(ProbeHandlerTest, AProbeStillWaitingAtItsDeadlineIsAnsweredThen) {
  HandlerRun run(Delays{{"silent", {}}});
  auto first = run.Get("/probe", {{"target", "silent"}});
  auto single = run.Get("/probe", {{"target", "silent"}}, {{kScrapeTimeout, "2"}}, "127.0.0.2");
  auto series = run.Get("/probe", {{"target", "silent"}, {"count", "3"}}, {{kScrapeTimeout, "3"}},
                        "127.0.0.3");
  run.Run();
  EXPECT_EQ(run.Frames(), (std::vector<std::string>{"0:aRXR@silent"}));
  EXPECT_EQ(first->atMs, 4000);
  EXPECT_EQ(single->atMs, 1500);
  EXPECT_EQ(single->response.status, 200);
  EXPECT_EQ(Samples(single->response.body)["ombrel_probe_success"], "0");
  EXPECT_EQ(series->atMs, 2500);
  std::map<std::string, std::string> samples = Samples(series->response.body);
  EXPECT_EQ(samples["ombrel_probe_exchanges"], "3");
  EXPECT_EQ(samples["ombrel_probe_answered"], "0");
  const std::string why =
      " not sent: no turn before the scrape timeout: other probes of the device took the time";
  // Once: the second such line within the minute is left out.
  EXPECT_EQ(run.reports, (std::vector<std::string>{"probe of 'silent'" + why}));
}

// A client may have so many probes of a device open, and one that goes
// before its turn is dropped unsent; both are counted.
TEST(ProbeHandlerTest, AClientsWaitingProbesAreBoundedAndDroppedWhenItGoes) {
  ProbeHandlerSettings settings;
  settings.clientQueue = 2;
  HandlerRun run(Delays{{"dev", {30, 30}}}, settings);
  auto first = run.Get("/probe", {{"target", "dev"}});
  auto second = run.Get("/probe", {{"target", "dev"}});
  auto third = run.Get("/probe", {{"target", "dev"}});
  ASSERT_EQ(third->sends, 1);
  EXPECT_EQ(third->response.status, 429);
  EXPECT_EQ(third->response.body, "too many probes of 'dev' open from 127.0.0.1 (at most 2)\n");
  auto other = run.Get("/probe", {{"target", "dev"}}, {}, "127.0.0.2");
  EXPECT_EQ(Samples(run.Get("/metrics")->response.body)["ombrel_exporter_probes_waiting"], "3");
  ASSERT_TRUE(second->gone);
  second->gone();
  std::map<std::string, std::string> own = Samples(run.Get("/metrics")->response.body);
  EXPECT_EQ(own["ombrel_exporter_probes_waiting"], "2");
  EXPECT_EQ(own["ombrel_exporter_probes_refused_total{reason=\"client_gone\"}"], "1");
  EXPECT_EQ(own["ombrel_exporter_probes_refused_total{reason=\"client_queue\"}"], "1");
  run.Run();
  EXPECT_EQ(run.Frames(), (std::vector<std::string>{"0:aRXR@dev", "30:bRXR@dev"}));
  EXPECT_EQ(second->sends, 0);
  EXPECT_EQ(first->atMs, 30);
  EXPECT_EQ(other->atMs, 60);
  EXPECT_EQ(Samples(run.Get("/metrics")->response.body)["ombrel_exporter_probes_waiting"], "0");
}

// A reply port another program holds fails every probe of the device: one
// line on standard error, again a minute later with the count left out.
TEST(ProbeHandlerTest, AProblemEveryProbeMeetsIsOneLineAMinute) {
  HandlerRun run(Delays{{"dev", {}}});
  run.FailPort(6001, -EADDRINUSE);
  auto probeAt = [&run](long long ms) {
    run.AdvanceTo(ms);
    auto reply = run.Get("/probe", {{"target", "dev"}}, {{kScrapeTimeout, "1"}});
    run.Run();
    EXPECT_EQ(reply->response.status, 500);
  };
  for (long long ms : {0, 1000, 2000, 59000, 60000, 61000}) probeAt(ms);
  const std::string line =
      "probe of 'dev': cannot open reply port 6001 (WPORT of 'dev'): Address already in use";
  EXPECT_EQ(run.reports,
            (std::vector<std::string>{line, line + " (3 more since the last such line)"}));
  EXPECT_EQ(run.Frames(), std::vector<std::string>{});
}

// debug=true: the probe's log in text, each step at its time, then the
// metrics it would have had; for a silent device, what the engine said and why it failed.
TEST(ProbeHandlerTest, DebugGivesTheProbesLog) {
  HandlerRun run({{"dev", {5}}, {"silent", {}}});
  auto live = run.Get("/probe", {{"target", "dev"}, {"debug", "true"}});
  auto silent =
      run.Get("/probe", {{"target", "silent"}, {"debug", "true"}}, {{kScrapeTimeout, "2"}});
  run.Run();
  EXPECT_EQ(live->response.status, 200);
  EXPECT_EQ(live->response.contentType, "text/plain; charset=utf-8");
  const std::string liveLog =
      "Logs for the probe:\n"
      "+0.000000s probe of 'dev' with command 'RXR', 9500 ms to wait at most\n"
      "+0.000000s looking up 'dev' in the device list\n"
      "+0.000000s device 'dev' at 127.0.0.11: frames to port 5001 from local port 5001, "
      "replies to local port 6001\n"
      "+0.000000s sending 'RXR'\n"
      "+0.000000s frame sent: \"$aRXR#A2\\r\\0\"\n"
      "+0.005000s reply after 0.005000 s: payload \"ANS-RXR\", sequence letter right, checksum "
      "right\n"
      "+0.005000s probe succeeded\n"
      "\n\n\nMetrics that would have been returned:\n";
  EXPECT_EQ(live->response.body.substr(0, liveLog.size()), liveLog);
  EXPECT_EQ(Samples(live->response.body)["ombrel_probe_success"], "1");
  const std::string& log = silent->response.body;
  for (const char* line : {"\n+0.000000s frame sent: \"$aRXR#A2\\r\\0\"\n", "\n+1.500000s engine: ",
                           "\n+1.500000s no reply: ", "\n+1.500000s probe failed: "})
    EXPECT_NE(log.find(line), std::string::npos) << line << " not in:\n" << log;
  EXPECT_EQ(Samples(log)["ombrel_probe_success"], "0");
}

TEST(ProbeHandlerTest, RequestsThatAreNoProbeAreAnsweredAtOnce) {
  struct Case {
    const char* method;
    const char* path;
    std::vector<std::pair<std::string, std::string>> query;
    int status;
    const char* body;
  } cases[] = {
      {"POST", "/probe", {{"target", "dev"}}, 405, "only GET is served\n"},
      {"GET", "/nowhere", {}, 404, "not found: '/nowhere'\n"},
      {"GET", "/probe", {{"target", "nodev"}}, 400, "unknown target 'nodev'\n"},
      {"GET",
       "/probe",
       {{"target", "dev"}, {"command", "SYR"}},
       403,
       "command 'SYR' is not allowed\n"},
      {"GET",
       "/probe",
       {{"target", "dev"}, {"module", "icmp"}},
       400,
       "unknown parameter 'module'\n"},
      {"GET", "/-/healthy", {}, 200, "Healthy\n"},
      {"GET", "/-/ready", {}, 200, "Ready\n"},
  };
  HandlerRun run({{"dev", {5}}});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto reply = run.Get(c.path, c.query, {}, "127.0.0.1", c.method);
    ASSERT_EQ(reply->sends, 1);
    EXPECT_EQ(reply->atMs, 0);
    EXPECT_EQ(reply->response.status, c.status);
    EXPECT_EQ(reply->response.body, c.body);
  }
  run.Run();
  EXPECT_EQ(run.Frames(), std::vector<std::string>{}) << "a request that is no probe sent a frame";
}

}  // namespace
