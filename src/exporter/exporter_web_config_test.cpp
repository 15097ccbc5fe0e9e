// The real exporter with --web.config.file: HTTPS and basic auth asked of
// it by the real curl and scraped by the real Prometheus, with a
// certificate openssl makes here and bcrypt hashes from the system's crypt.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tls_material.h"

namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Absolute paths, so the same string serves both the access() check that decides on a skip and the
// later run.
constexpr char kCurl[] = "/usr/bin/curl";
constexpr char kPrometheus[] = "/usr/bin/prometheus";
constexpr char kPassword[] = "c0rrect-h0rse";

// What curl got: its exit status, the status line's code, the head and body.
struct CurlAnswer {
  // Stays -1 when curl did not end by itself with an exit status, so it counts as non-zero in the
  // tests that expect a failure.
  int exit = -1;
  // Stays 0 when what curl printed does not begin as an HTTP answer, which is how a refused
  // handshake shows up in the tests.
  int status = 0;
  std::string head;
  std::string body;
  std::string errors;
};

// Names such as server.crt in the arguments are relative to the folder passed here. The answer is
// cut out of curl's standard output, where --include puts the head in front of the body.
CurlAnswer Curl(const TempDir& dir, std::vector<std::string> args) {
  // Curl's own limit of 30 seconds lies below the 60 given to RunWithArgs, so a hanging server
  // normally ends with curl's exit status and message rather than a killed process.
  args.insert(args.begin(), {"--silent", "--show-error", "--include", "--max-time", "30"});
  RunResult run = RunWithArgs(kCurl, dir.path(), args, {}, seconds(60));
  CurlAnswer answer;
  answer.exit = run.exit.exited ? run.exit.status : -1;
  answer.errors = run.errors;
  std::size_t end = run.output.find("\r\n\r\n");
  // rfind with position 0 matches only at the very start. Without a complete head the defaults
  // stay, but exit and errors are already filled in for the caller.
  if (run.output.rfind("HTTP/", 0) != 0 || end == std::string::npos) return answer;
  // The code follows the first space: in "HTTP/1.1 401 Unauthorized" that is index 8, so atoi
  // reads from index 9 and stops after 401.
  answer.status = std::atoi(run.output.c_str() + run.output.find(' ') + 1);
  // The head keeps its status line but not the closing blank line, so each header in it has "\r\n"
  // in front.
  answer.head = run.output.substr(0, end);
  answer.body = run.output.substr(end + 4);
  return answer;
}

// A folder with server.crt and server.key, a fake device "live" in its
// device list, and alice's hash; skips without openssl or curl.
class WebConfigExporterTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {kOpenssl, kCurl})
      if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    std::string why;
    ASSERT_TRUE(MakeCertificate(dir_, "server", &why)) << why;
    // Each step of bcrypt's cost doubles the work. Cost 6 keeps the many logins here quick and
    // lies below the limit of 14 that the exporter names in its error.
    hash_ = BcryptHash(kPassword, 6);
    ASSERT_FALSE(hash_.empty());
    device_ = std::make_unique<FakeDevice>(FakeDevice::Answering("up"), FreeUdpPort());
    dir_.Write("devlist.txt", "live 127.0.0.2 " + std::to_string(device_->rport()) + " " +
                                  std::to_string(device_->wport()) + "\n");
  }
  // Also runs after a skipped SetUp or a test that never called Start, so Stop has to cope with an
  // exporter_ that is null.
  void TearDown() override { Stop(); }
  // Stops the exporter, once, reading all it wrote.
  void Stop() {
    // Tests that read the whole log call Stop themselves, and TearDown calls it again. The second
    // call must not signal or wait for a process that has already ended.
    if (!exporter_ || stopped_) return;
    stopped_ = true;
    exporter_->RequestStop(SIGTERM);
    // Reading to the end comes before the checks below, as errors() and output() are complete only
    // then.
    exporter_->ReadToEnd(seconds(30));
    ExitResult exit = exporter_->Wait(seconds(30));
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 0);
    // Whatever came and went, no password is ever written.
    EXPECT_EQ(exporter_->errors().find(kPassword), std::string::npos) << exporter_->errors();
    EXPECT_EQ(exporter_->output().find(kPassword), std::string::npos);
  }
  // Starts the exporter with `config` as its web configuration file.
  void Start(const std::string& config) {
    dir_.Write("web.yml", config);
    // Port 0 lets the system pick a free port, so there is no gap in which another process could
    // take a port chosen beforehand.
    exporter_ = std::make_unique<ChildProcess>(
        OMBREL_EXPORTER_PATH, dir_.path(),
        std::vector<std::string>{"--web.listen-address", "127.0.0.1:0", "--web.config.file",
                                 "web.yml"});
    // The exporter's first line of output tells that it is listening and on which port, so no test
    // has to sleep or retry.
    ASSERT_TRUE(exporter_->ReadUntil("\n", kStartLimit)) << exporter_->errors();
    port_ = std::stoi(exporter_->output().substr(exporter_->output().rfind(':') + 1));
  }
  std::string Url(const std::string& scheme, const std::string& path) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string TlsAndAuth() const {
    return "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
           "basic_auth_users:\n  alice: " + hash_ + "\n";
  }

  // Members are destroyed in reverse order, so the exporter goes before the device it probes, and
  // the folder both rely on goes last.
  TempDir dir_;
  std::string hash_;
  std::unique_ptr<FakeDevice> device_;
  std::unique_ptr<ChildProcess> exporter_;
  bool stopped_ = false;
  int port_ = 0;
};

// The cases share one running exporter, so a refusal must not disturb the requests after it. The
// wrong password differs from the right one only in the case of its first letter, and the
// untrusted case merely leaves out --cacert.
TEST_F(WebConfigExporterTest, CurlOverHttpsWithBasicAuth) {
  Start(TlsAndAuth());
  std::string alice = std::string("alice:") + kPassword;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;         // 0: no HTTP answer at all
    const char* found;  // in the body
  } cases[] = {
      {"metrics", {"--cacert", "server.crt", "-u", alice, Url("https", "/metrics")}, 200,
       "ombrel_exporter_build_info"},
      {"probe", {"--cacert", "server.crt", "-u", alice, Url("https", "/probe?target=live")}, 200,
       "ombrel_probe_success 1\n"},
      {"landing page", {"--cacert", "server.crt", "-u", alice, Url("https", "/")}, 200,
       "ombrel-exporter"},
      {"no credentials", {"--cacert", "server.crt", Url("https", "/probe?target=live")}, 401,
       "unauthorized"},
      {"wrong password", {"--cacert", "server.crt", "-u", "alice:C0rrect-h0rse",
                          Url("https", "/metrics")}, 401, "unauthorized"},
      {"unknown user", {"--cacert", "server.crt", "-u", std::string("bob:") + kPassword,
                        Url("https", "/metrics")}, 401, "unauthorized"},
      {"plain HTTP", {"-u", alice, Url("http", "/metrics")}, 0, ""},
      {"certificate not trusted", {"-u", alice, Url("https", "/metrics")}, 0, ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    CurlAnswer answer = Curl(dir_, test.args);
    EXPECT_EQ(answer.status, test.status) << answer.errors;
    // Without an HTTP answer there is no head or body to look at, but curl must have reported a
    // failure.
    if (test.status == 0) {
      EXPECT_NE(answer.exit, 0);
      continue;
    }
    EXPECT_EQ(answer.exit, 0) << answer.errors;
    EXPECT_NE(answer.body.find(test.found), std::string::npos) << answer.body;
    // The leading "\r\n" ties the match to the start of a header line, and works for the first
    // header too because the status line is part of the head.
    bool challenged = answer.head.find("\r\nWWW-Authenticate: Basic ") != std::string::npos;
    // Checks both directions: a 401 must carry the challenge, and a 200 must not.
    EXPECT_EQ(challenged, test.status == 401) << answer.head;
  }
  // The one probe let through is the only frame the device got.
  EXPECT_EQ(device_->frames().size(), 1u);
}

TEST_F(WebConfigExporterTest, PlainHttpFloodLeavesTheLogBounded) {
  Start(TlsAndAuth());
  // Each round is a new connection speaking plain HTTP to the TLS port. With 60 of them, one log
  // line per failure would far exceed the limit of 10 below.
  for (int i = 0; i < 60; ++i) {
    CurlAnswer plain = Curl(dir_, {Url("http", "/metrics")});
    ASSERT_EQ(plain.status, 0);
  }
  // Still serving, and every complaint so far is in its log once it has stopped.
  CurlAnswer good = Curl(dir_, {"--cacert", "server.crt", "-u", std::string("alice:") + kPassword,
                                Url("https", "/metrics")});
  EXPECT_EQ(good.status, 200) << good.errors;
  // Has to come before errors() is read, or late lines could be missing from the count.
  Stop();
  const std::string& log = exporter_->errors();
  std::size_t lines = static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  EXPECT_GE(lines, 1u) << "the first complaints are written";
  EXPECT_LE(lines, 10u) << log;
}

TEST_F(WebConfigExporterTest, VersionsBelowTheMinimumAreRefused) {
  // There is no basic_auth_users section here, so the requests need no -u and the TLS version
  // alone decides.
  Start("tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
        "  min_version: TLS13\n");
  CurlAnswer tls13 = Curl(dir_, {"--cacert", "server.crt", "--tlsv1.3", Url("https", "/metrics")});
  EXPECT_EQ(tls13.status, 200) << tls13.errors;
  // --tls-max caps what curl offers at 1.2, below the server's minimum, so the handshake fails
  // before any HTTP is exchanged.
  CurlAnswer tls12 =
      Curl(dir_, {"--cacert", "server.crt", "--tls-max", "1.2", Url("https", "/metrics")});
  EXPECT_EQ(tls12.status, 0);
  EXPECT_NE(tls12.exit, 0);
}

// Runs the exporter to its end for each case instead of using Start, so exporter_ stays null and
// Stop has nothing to do.
TEST_F(WebConfigExporterTest, BadFileEndsTheStartWithOneLine) {
  // The costly hash is made from the real one: the first four characters are the scheme's prefix,
  // the next two the cost, so "06" becomes "31" and the rest stays well formed. The deep nesting
  // must end in an error as well, not in an exhausted stack.
  struct Case {
    const char* name;
    std::string config;  // null: no file at all
    std::string error;
  } cases[] = {
      {"missing", "", "cannot read 'absent.yml': No such file or directory"},
      {"unknown key", "tls_server_config:\n  certfile: server.crt\n",
       "'web.yml': line 2: unknown key 'certfile' in tls_server_config"},
      {"certificate missing",
       "tls_server_config:\n  cert_file: gone.crt\n  key_file: server.key\n",
       "'web.yml': line 1: cert_file: cannot read 'gone.crt': No such file or directory"},
      {"not a hash", "basic_auth_users:\n  alice: " + std::string(kPassword) + "\n",
       "'web.yml': line 2: user 'alice': the password is not a bcrypt hash"},
      {"too costly a hash", "basic_auth_users:\n  alice: " + hash_.substr(0, 4) + "31" +
                                hash_.substr(6) + "\n",
       "'web.yml': line 2: user 'alice': the hash's bcrypt cost 31 is above 14, the most allowed "
       "(--web.max-bcrypt-cost)"},
      {"nested half a million levels deep", "a: " + std::string(500000, '{') + "\n",
       "'web.yml': line 1: nested deeper than 64 levels"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // An empty config selects a name that is never written, which gives the missing file. The
    // other cases overwrite web.yml in turn.
    std::string file = test.config.empty() ? "absent.yml" : "web.yml";
    if (!test.config.empty()) dir_.Write(file, test.config);
    RunResult run = RunWithArgs(
        OMBREL_EXPORTER_PATH, dir_.path(),
        {"--web.listen-address", "127.0.0.1:0", "--web.config.file", file}, {}, seconds(30));
    EXPECT_TRUE(run.exit.exited);
    EXPECT_EQ(run.exit.status, 2);
    EXPECT_EQ(run.output, "");  // never listening
    std::string expected = "ombrel-exporter: --web.config.file: " + test.error;
    // Only the beginning is compared, so a message may go on after the expected text.
    EXPECT_EQ(run.errors.substr(0, expected.size()), expected) << run.errors;
    // The first newline must be the last character, which means exactly one line. Empty output
    // would pass this check alone, as npos equals size() - 1 there, but the comparison above rules
    // it out.
    EXPECT_EQ(run.errors.find('\n'), run.errors.size() - 1) << run.errors;
    // Matters most for "not a hash", where the password itself stands in the file and a message
    // quoting the bad value would reveal it.
    EXPECT_EQ(run.errors.find(kPassword), std::string::npos) << run.errors;
  }
}

TEST_F(WebConfigExporterTest, AKeyFileEveryoneCanReadIsWarnedAboutAndServed) {
  // Mode 0644 lets group and others read the key. It is set before Start because the exporter
  // reports it while reading its configuration.
  ASSERT_EQ(chmod((dir_.path() + "/server.key").c_str(), 0644), 0);
  Start(TlsAndAuth());
  CurlAnswer good = Curl(dir_, {"--cacert", "server.crt", "-u", std::string("alice:") + kPassword,
                                Url("https", "/metrics")});
  EXPECT_EQ(good.status, 200) << good.errors;
  Stop();
  // Compares the whole log, so the warning must appear once and nothing else may be written during
  // the run, the request and the stop.
  EXPECT_EQ(exporter_->errors(),
            "ombrel-exporter: --web.config.file: 'web.yml': line 1: the key file 'server.key' can "
            "be read by everyone (mode 0644); only its owner should read it\n");
}

// The value of `query` at the Prometheus on `port`, asked with curl; empty while it has none.
std::string Query(const TempDir& dir, int port, const std::string& query) {
  // --get moves the encoded data into the URL's query string, so the braces and quotes of a
  // selector need no escaping by hand.
  CurlAnswer answer = Curl(dir, {"--get", "--data-urlencode", "query=" + query,
                                 "http://127.0.0.1:" + std::to_string(port) + "/api/v1/query"});
  // With false as the last argument, bad JSON gives a discarded value instead of an exception.
  // That happens while Prometheus is still starting and the body is empty.
  nlohmann::json result = nlohmann::json::parse(answer.body, nullptr, false);
  if (answer.status != 200 || result.is_discarded() || result["data"]["result"].empty()) return {};
  // A sample is a pair of timestamp and value, and the value is a string, hence the comparisons
  // with "1" and "0" rather than numbers.
  return result["data"]["result"][0]["value"][1].get<std::string>();
}

// Prometheus' job `name` probing "live" over HTTPS, with `password` for alice.
std::string ScrapeJob(const std::string& name, int exporterPort, const std::string& password) {
  return "  - job_name: " + name +
         "\n"
         "    metrics_path: /probe\n"
         "    params: {target: [live]}\n"
         "    scheme: https\n"
         "    tls_config:\n"
         "      ca_file: server.crt\n"
         "    basic_auth:\n"
         "      username: alice\n"
         "      password: " + password +
         "\n"
         "    static_configs:\n"
         "      - targets: ['127.0.0.1:" + std::to_string(exporterPort) + "']\n";
}

TEST_F(WebConfigExporterTest, PrometheusScrapesOverHttpsWithBasicAuth) {
  if (access(kPrometheus, X_OK) != 0) GTEST_SKIP() << kPrometheus << " is not installed";
  Start(TlsAndAuth());
  // Prometheus is told its port in advance, since the test needs it for its queries and does not
  // read it from the output.
  int port = FreeTcpPort();
  dir_.Write("prometheus.yml", "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                               "scrape_configs:\n" +
                                   ScrapeJob("good", port_, kPassword) +
                                   ScrapeJob("wrong", port_, "not-the-password"));
  ChildProcess prometheus(kPrometheus, dir_.path(),
                          {"--config.file=prometheus.yml", "--storage.tsdb.path=data",
                           "--web.listen-address=127.0.0.1:" + std::to_string(port),
                           "--log.level=warn"});
  std::string success, good, wrong;
  Clock::time_point deadline = Clock::now() + seconds(60);
  // Ends as soon as all three values exist, or after 60 seconds, when a value still empty fails
  // its check below. Queries made before Prometheus listens or has scraped just return empty and
  // are asked again.
  while (Clock::now() < deadline && (success.empty() || good.empty() || wrong.empty())) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    success = Query(dir_, port, "ombrel_probe_success{job=\"good\"}");
    good = Query(dir_, port, "up{job=\"good\"}");
    wrong = Query(dir_, port, "up{job=\"wrong\"}");
  }
  EXPECT_EQ(success, "1");
  EXPECT_EQ(good, "1");
  // Prometheus records up for failed scrapes too, as 0, so the refused job yields a value and the
  // loop need not run into its deadline.
  EXPECT_EQ(wrong, "0");  // refused: its scrape failed
  prometheus.RequestStop(SIGTERM);
  prometheus.Wait(seconds(10));
}

}  // namespace
