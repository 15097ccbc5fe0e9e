// The shipped rules and dashboards against the real promtool and the real
// Prometheus, scraping the real exporter that probes the real simulator on
// loopback; the exporter guide's scrape configuration as it stands, every
// dashboard panel with data on it; and probes sharded across two
// Prometheus servers and federated into a third.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "exporter_process.h"
#include "test_support.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

const std::string kSource = OMBREL_SOURCE_DIR;
const std::string kMonitoring = kSource + "/monitoring";
/// The guide whose Prometheus configurations the tests run as they stand.
const std::string kGuide = "docs/exporter.md";
const char* const kPrometheus = "/usr/bin/prometheus";
const char* const kPromtool = "/usr/bin/promtool";
const char* const kCurl = "/usr/bin/curl";

#define SKIP_WITHOUT(program) \
  if (access(program, X_OK) != 0) GTEST_SKIP() << program << " is not installed"

/// ombrel-sim as `count` devices from 127.0.0.2.
using Fleet = SimulatedFleet;

/// ombrel-exporter on 127.0.0.1 and a port the system picks, on `dir`'s devlist.txt.
using Exporter = ExporterProcess;

/// A Prometheus server on `config` (written to its own folder under
/// `dir`), with its own storage. It listens on 127.0.0.3 at a port that
/// FreeUdpPort holds for this test: its lock is a TCP socket on 127.0.0.1,
/// which leaves the port free on 127.0.0.3 for this server alone.
class Prometheus {
 public:
  Prometheus(const TempDir& dir, const std::string& name, const std::string& config) {
    folder_ = dir.path() + "/" + name;
    std::filesystem::create_directories(folder_);
    std::ofstream(folder_ + "/prometheus.yml") << config;
    address_ = "127.0.0.3:" + std::to_string(FreeUdpPort());
    process_ = std::make_unique<ChildProcess>(
        kPrometheus, folder_,
        std::vector<std::string>{"--config.file=" + folder_ + "/prometheus.yml",
                                 "--storage.tsdb.path=" + folder_ + "/data",
                                 "--web.listen-address=" + address_, "--log.level=warn"});
    Clock::time_point deadline = Clock::now() + seconds(60);
    while (Get("/-/ready").is_discarded() && Get("/api/v1/status/buildinfo").is_discarded()) {
      if (Clock::now() > deadline) throw std::runtime_error("Prometheus did not start");
      std::this_thread::sleep_for(milliseconds(100));
    }
  }
  ~Prometheus() {
    kill(process_->pid(), SIGTERM);
    process_->Wait(seconds(20));
  }
  const std::string& address() const { return address_; }
  const std::string& folder() const { return folder_; }

  /// GET `path` with `params` (URL-encoded by curl); the JSON answer, or
  /// null when there is none.
  json Get(const std::string& path, const std::vector<std::string>& params = {}) const {
    std::vector<std::string> args{"-sS", "--max-time", "20", "-G"};
    for (const std::string& param : params) {
      args.push_back("--data-urlencode");
      args.push_back(param);
    }
    args.push_back("http://" + address_ + path);
    RunResult run = RunWithArgs(kCurl, folder_, args, {}, seconds(30));
    return json::parse(run.output, nullptr, false);
  }
  /// The instant query's answer.
  json Query(const std::string& query) const { return Get("/api/v1/query", {"query=" + query}); }
  /// The instant query's result vector, empty when there is none.
  json Vector(const std::string& query) const {
    json answer = Query(query);
    if (answer.is_discarded() || answer.value("status", "") != "success") return json::array();
    return answer["data"]["result"];
  }
  /// Waits until `query` gives `count` series or more; false after a minute.
  bool WaitForSeries(const std::string& query, std::size_t count) const {
    Clock::time_point deadline = Clock::now() + seconds(60);
    while (Clock::now() < deadline) {
      if (Vector(query).size() >= count) return true;
      std::this_thread::sleep_for(milliseconds(200));
    }
    return false;
  }

 private:
  std::string folder_;
  std::string address_;
  std::unique_ptr<ChildProcess> process_;
};

/// The instance labels of a result vector.
std::multiset<std::string> Instances(const json& vector) {
  std::multiset<std::string> names;
  for (const json& sample : vector) names.insert(sample["metric"].value("instance", ""));
  return names;
}

/// A static target group of `names` with `labels` ("site: a"), in YAML.
std::string Targets(const std::vector<std::string>& names, const std::string& labels = {}) {
  std::string text = "      - targets: [";
  for (std::size_t i = 0; i < names.size(); ++i) text += (i ? ", " : "") + names[i];
  text += "]\n";
  if (!labels.empty()) text += "        labels: {" + labels + "}\n";
  return text;
}

/// The prober relabelling of the exporter guide: the target becomes the probe's
/// parameter and the instance label, and the exporter the address scraped.
std::string ProbeRelabelling(const std::string& exporter) {
  return "    relabel_configs:\n"
         "      - source_labels: [__address__]\n"
         "        target_label: __param_target\n"
         "      - source_labels: [__param_target]\n"
         "        target_label: instance\n"
         "      - target_label: __address__\n"
         "        replacement: " + exporter + "\n";
}

TEST(MonitoringRulesTest, PassPromtool) {
  SKIP_WITHOUT(kPromtool);
  RunResult check = RunWithArgs(kPromtool, kMonitoring, {"check", "rules", "ombrel-rules.yml"});
  EXPECT_EQ(check.exit.status, 0) << check.output << check.errors;
  RunResult test = RunWithArgs(kPromtool, kMonitoring, {"test", "rules", "ombrel-rules_test.yml"});
  EXPECT_EQ(test.exit.status, 0) << test.output << test.errors;
  EXPECT_NE(test.output.find("SUCCESS"), std::string::npos) << test.output;
}

/// The exporter guide's fenced yaml block that holds `needle`, as it stands.
std::string GuideBlock(const std::string& needle) {
  std::string guide = FileText(kSource + "/" + kGuide);
  static const std::regex kBlock("```yaml\n([^`]*)```");
  for (std::sregex_iterator block(guide.begin(), guide.end(), kBlock), end; block != end;
       ++block) {
    std::string text = (*block)[1];
    if (text.find(needle) != std::string::npos) return text;
  }
  return {};
}

TEST(MonitoringRulesTest, GuideConfigurationLoadsTheRules) {
  SKIP_WITHOUT(kPromtool);
  std::string config = GuideBlock("rule_files:");
  ASSERT_NE(config, "") << "no yaml block with rule_files: in " << kGuide;
  // As the guide says: the rules copied beside the configuration.
  TempDir dir;
  dir.Write("prometheus.yml", config);
  dir.Write("ombrel-rules.yml", FileText(kMonitoring + "/ombrel-rules.yml"));
  RunResult check = RunWithArgs(kPromtool, dir.path(), {"check", "config", "prometheus.yml"});
  EXPECT_EQ(check.exit.status, 0) << check.output << check.errors;
  RunResult rules = RunWithArgs(kPromtool, dir.path(), {"check", "rules", "ombrel-rules.yml"});
  std::smatch found;
  ASSERT_TRUE(std::regex_search(rules.output, found, std::regex("SUCCESS: [0-9]+ rules found")))
      << rules.output;
  // promtool checks the rule files the configuration names, each with its count.
  EXPECT_NE(check.output.find("Checking ombrel-rules.yml\n  " + found.str()), std::string::npos)
      << check.output << check.errors;
}

/// A Prometheus configuration that probes `names` through `exporter`,
/// the first half at site a and the rest at site b, with count=3 probes,
/// scrapes the exporter's own metrics, and loads the shipped rules.
std::string FleetConfiguration(const std::vector<std::string>& names, const std::string& exporter) {
  std::size_t half = names.size() / 2;
  return "global:\n"
         "  scrape_interval: 1s\n"
         "  scrape_timeout: 1s\n"
         "  evaluation_interval: 1s\n"
         "rule_files: [" + kMonitoring + "/ombrel-rules.yml]\n"
         "scrape_configs:\n"
         "  - job_name: ombrel\n"
         "    metrics_path: /probe\n"
         "    params:\n"
         "      count: [3]\n"
         "      interval_ms: [10]\n"
         "    static_configs:\n" +
         Targets({names.begin(), names.begin() + half}, "site: a") +
         Targets({names.begin() + half, names.end()}, "site: b") + ProbeRelabelling(exporter) +
         "  - job_name: ombrel_exporter\n"
         "    static_configs:\n" +
         Targets({exporter});
}

/// Every panel of a dashboard, those inside rows included.
void CollectPanels(const json& panels, std::vector<json>* all) {
  for (const json& panel : panels) {
    all->push_back(panel);
    if (panel.contains("panels")) CollectPanels(panel["panels"], all);
  }
}

/// `text` with the dashboard's variables as Grafana fills them in for "All"
/// (the variable's allValue), and Grafana's own intervals.
std::string Substituted(const std::string& text, const std::map<std::string, std::string>& values) {
  static const std::regex kVariable("\\$\\{?(\\w+)\\}?");
  std::string out;
  std::sregex_iterator at(text.begin(), text.end(), kVariable), end;
  std::size_t from = 0;
  for (; at != end; ++at) {
    out += text.substr(from, at->position() - from);
    auto value = values.find((*at)[1]);
    out += value != values.end() ? value->second : at->str();
    from = at->position() + at->length();
  }
  return out + text.substr(from);
}

/// The metric names a query uses: ombrel's, and the rules' recorded ones.
std::set<std::string> MetricNames(const std::string& query) {
  static const std::regex kName("[a-z_]+:[a-z0-9_]+:[a-z0-9_]+|\\bombrel_[a-z_]+");
  // Not in label values: job="ombrel_exporter" names no metric.
  std::string unquoted = std::regex_replace(query, std::regex("\"[^\"]*\""), "\"\"");
  std::set<std::string> names;
  for (std::sregex_iterator at(unquoted.begin(), unquoted.end(), kName), end; at != end; ++at)
    names.insert(at->str());
  return names;
}

/// The value of each of a dashboard's variables when "All" is chosen (its
/// allValue), and Grafana's own intervals.
std::map<std::string, std::string> AllValues(const json& dashboard) {
  std::map<std::string, std::string> values{
      {"__rate_interval", "1m"}, {"__interval", "15s"}, {"__range", "1h"}};
  for (const json& variable : dashboard["templating"]["list"])
    if (variable["type"] == "query") values[variable["name"]] = variable.value("allValue", ".*");
  return values;
}

/// A shipped dashboard, parsed.
json Dashboard(const std::string& file) {
  return json::parse(FileText(kMonitoring + "/dashboards/" + file), nullptr, false);
}

const char* const kDashboards[] = {"ombrel-fleet.json", "ombrel-exporter.json"};

TEST(MonitoringDashboardsTest, EveryQueryEvaluates) {
  SKIP_WITHOUT(kPrometheus);
  SKIP_WITHOUT(kCurl);
  TempDir dir;
  Fleet fleet(dir, 6, {"--silent-every", "3"});
  Exporter exporter(dir);
  Prometheus prometheus(dir, "prometheus", FleetConfiguration(fleet.names(), exporter.address()));
  // Probes of every device, the exporter's own metrics, and the rules evaluated on them.
  ASSERT_TRUE(prometheus.WaitForSeries("ombrel_probe_success", 6));
  ASSERT_TRUE(prometheus.WaitForSeries("up{job=\"ombrel_exporter\"} == 1", 1));
  ASSERT_TRUE(prometheus.WaitForSeries("site:ombrel_probe_success:avg", 2));
  ASSERT_TRUE(prometheus.WaitForSeries("instance_outcome:ombrel_exporter_probes:rate5m", 1));

  json rules = prometheus.Get("/api/v1/rules");
  for (const json& group : rules["data"]["groups"])
    for (const json& rule : group["rules"])
      EXPECT_EQ(rule.value("health", ""), "ok") << rule.dump();
  std::set<std::string> known;
  json names = prometheus.Get("/api/v1/label/__name__/values");
  for (const json& name : names["data"]) known.insert(name.get<std::string>());
  if (known.count("ombrel_probe_exchanges") == 0) {
    // An exporter without count=N probes: their gauges are not there to check.
    for (const char* name : {"ombrel_probe_exchanges", "ombrel_probe_answered",
                             "ombrel_probe_rtt_min_seconds", "ombrel_probe_rtt_avg_seconds",
                             "ombrel_probe_rtt_max_seconds", "instance:ombrel_probe_loss:ratio10m"})
      known.insert(name);
  }

  for (const char* file : kDashboards) {
    SCOPED_TRACE(file);
    json dashboard = Dashboard(file);
    ASSERT_FALSE(dashboard.is_discarded());
    EXPECT_GE(dashboard.value("schemaVersion", 0), 38);  // Grafana 10 and later
    std::map<std::string, std::string> values = AllValues(dashboard);
    bool sourceVariable = false;
    for (const json& variable : dashboard["templating"]["list"])
      if (variable["type"] == "datasource") sourceVariable = variable["query"] == "prometheus";
    EXPECT_TRUE(sourceVariable) << "no Prometheus data-source variable";
    // The variables' own queries: label_values(SELECTOR, LABEL) over the series.
    for (const json& variable : dashboard["templating"]["list"]) {
      if (variable["type"] != "query") continue;
      std::smatch parts;
      std::string definition = Substituted(variable["definition"], values);
      ASSERT_TRUE(std::regex_match(definition, parts, std::regex("label_values\\((.+), (\\w+)\\)")))
          << definition;
      json series = prometheus.Get("/api/v1/series", {"match[]=" + parts[1].str()});
      EXPECT_EQ(series.value("status", ""), "success") << definition;
      EXPECT_FALSE(series["data"].empty()) << definition;
    }
    std::vector<json> panels;
    CollectPanels(dashboard["panels"], &panels);
    int queries = 0;
    for (const json& panel : panels) {
      if (panel["type"] == "row") continue;
      EXPECT_EQ(panel["datasource"]["uid"], "${datasource}") << panel["title"];
      for (const json& target : panel["targets"]) {
        std::string expr = Substituted(target["expr"], values);
        SCOPED_TRACE(panel["title"].get<std::string>() + ": " + expr);
        EXPECT_EQ(target["datasource"]["uid"], "${datasource}");
        EXPECT_EQ(expr.find('$'), std::string::npos) << "a variable the dashboard lacks";
        json answer = prometheus.Query(expr);
        EXPECT_EQ(answer.value("status", ""), "success") << answer.dump();
        for (const std::string& name : MetricNames(expr))
          EXPECT_EQ(known.count(name), 1u) << "no such metric: " << name;
        ++queries;
      }
    }
    EXPECT_GE(queries, 8);
  }
}

/// `text` with each `from` replaced by `to`, every time it occurs; fails
/// the test when one is not there.
std::string Replaced(std::string text, const std::vector<std::pair<std::string, std::string>>& edits) {
  for (const auto& [from, to] : edits) {
    std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << "no '" << from << "' in:\n" << text;
    for (; at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  }
  return text;
}

// The guide's configuration as an operator copies it, on a site with a
// device switched off, lossy devices that answer twice, and a target the
// exporter does not know: every panel of both dashboards shows data, and
// the loss alert is on its way to firing. Only the times are shortened,
// the targets and the exporter's address filled in.
TEST(MonitoringDashboardsTest, EveryPanelHasDataOnTheGuideConfiguration) {
  SKIP_WITHOUT(kPrometheus);
  SKIP_WITHOUT(kCurl);
  TempDir dir;
  Fleet fleet(dir, 6, {"--silent-every", "3", "--drop-every", "2", "--twice"});
  Exporter exporter(dir);
  std::string config = GuideBlock("rule_files:");
  ASSERT_NE(config, "") << "no yaml block with rule_files: in " << kGuide;
  std::string targets;
  for (const std::string& name : fleet.names()) targets += name + ", ";
  config = Replaced(config, {{"scrape_interval: 30s", "scrape_interval: 2s\n  evaluation_interval: 1s"},
                             {"scrape_timeout: 5s", "scrape_timeout: 2s"},
                             {"[lab-1, lab-2, lab-3]", "[" + targets + "lab-retired]"},
                             {"exporter.site-a.example:18470", exporter.address()}});
  // As the guide says: the rules copied beside the configuration.
  std::filesystem::create_directories(dir.path() + "/prometheus");
  dir.Write("prometheus/ombrel-rules.yml", FileText(kMonitoring + "/ombrel-rules.yml"));
  Prometheus prometheus(dir, "prometheus", config);
  ASSERT_TRUE(prometheus.WaitForSeries("ALERTS{alertname=\"OmbrelPacketLoss\"}", 1))
      << "the loss alert never became pending";
  ASSERT_TRUE(prometheus.WaitForSeries("instance_outcome:ombrel_exporter_probes:rate5m", 1));
  ASSERT_TRUE(prometheus.WaitForSeries("rate(ombrel_exporter_dropped_datagrams_total[1m]) > 0", 1));
  for (const char* file : kDashboards) {
    json dashboard = Dashboard(file);
    std::map<std::string, std::string> values = AllValues(dashboard);
    std::vector<json> panels;
    CollectPanels(dashboard["panels"], &panels);
    for (const json& panel : panels) {
      if (panel["type"] == "row") continue;
      for (const json& target : panel["targets"]) {
        std::string expr = Substituted(target["expr"], values);
        // Waited for, not read once: on a loaded host one scrape can miss
        // its timeout, and the silent device's sample is gone until the next.
        EXPECT_TRUE(prometheus.WaitForSeries(expr, 1))
            << file << ": \"" << panel["title"].get<std::string>() << "\" has no data: " << expr;
      }
    }
  }
}

/// The instance labels of the targets a server probes.
std::multiset<std::string> ActiveTargets(const Prometheus& server) {
  json targets = server.Get("/api/v1/targets", {"state=active"});
  std::multiset<std::string> names;
  if (targets.is_discarded()) return names;
  for (const json& target : targets["data"]["activeTargets"])
    names.insert(target["labels"].value("instance", ""));
  return names;
}

TEST(MonitoringShardsTest, EachDeviceProbedByOneShard) {
  SKIP_WITHOUT(kPrometheus);
  SKIP_WITHOUT(kCurl);
  TempDir dir;
  Fleet fleet(dir, 8);
  Exporter exporter(dir);
  std::string list;
  for (const std::string& name : fleet.names()) list += (list.empty() ? "" : ", ") + name;
  // The guide's shard, on this fleet and exporter, scraped every second.
  std::string shard = GuideBlock("action: hashmod");
  ASSERT_NE(shard, "") << "no yaml block with a hashmod in " << kGuide;
  shard = Replaced(shard, {{"global:\n", "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"},
                           {"[lab-1, lab-2, lab-3, lab-4]", "[" + list + "]"},
                           {"exporter.site-a.example:18470", exporter.address()}});
  std::vector<std::unique_ptr<Prometheus>> shards;
  for (const char* n : {"0", "1"})
    shards.push_back(std::make_unique<Prometheus>(
        dir, std::string("shard-") + n,
        Replaced(shard, {{"shard: \"0\"", std::string("shard: \"") + n + "\""},
                         {"regex: 0", std::string("regex: ") + n}})));

  // Each shard has its share of the targets, and together they have each once.
  std::multiset<std::string> probed;
  Clock::time_point deadline = Clock::now() + seconds(60);
  while (probed.size() < fleet.names().size() && Clock::now() < deadline) {
    probed.clear();
    for (const auto& server : shards) {
      std::multiset<std::string> own = ActiveTargets(*server);
      probed.insert(own.begin(), own.end());
    }
    if (probed.size() < fleet.names().size()) std::this_thread::sleep_for(milliseconds(100));
  }
  for (const auto& server : shards) EXPECT_FALSE(ActiveTargets(*server).empty()) << "a shard with no devices";
  EXPECT_EQ(probed, std::multiset<std::string>(fleet.names().begin(), fleet.names().end()));
  // And each has probed its own, and only those.
  for (const auto& server : shards) {
    std::multiset<std::string> own = ActiveTargets(*server);
    ASSERT_TRUE(server->WaitForSeries("ombrel_probe_success == 1", own.size()));
    EXPECT_EQ(Instances(server->Vector("ombrel_probe_success")), own);
  }

  // The guide's global server federates both: every device once, with its shard.
  std::string federation = GuideBlock("/federate");
  ASSERT_NE(federation, "") << "no yaml block with /federate in " << kGuide;
  federation = "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n" +
               Replaced(federation, {{"prometheus-shard-0.example:9090", shards[0]->address()},
                                     {"prometheus-shard-1.example:9090", shards[1]->address()}});
  Prometheus global(dir, "global", federation);
  ASSERT_TRUE(global.WaitForSeries("ombrel_probe_success", fleet.names().size()));
  json all = global.Vector("ombrel_probe_success");
  EXPECT_EQ(Instances(all), probed);
  for (const json& sample : all) {
    std::string instance = sample["metric"].value("instance", "");
    std::string from = sample["metric"].value("shard", "");
    ASSERT_TRUE(from == "0" || from == "1") << sample.dump();
    EXPECT_EQ(ActiveTargets(*shards[std::stoi(from)]).count(instance), 1u) << sample.dump();
    EXPECT_EQ(sample["metric"].value("job", ""), "ombrel") << sample.dump();
  }
}

}  // namespace
