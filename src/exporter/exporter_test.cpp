// The real exporter over real HTTP, against the real simulator and fake
// devices on loopback, and scraped by the real Prometheus.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device_side.h"
#include "exporter_process.h"
#include "frame_protocol.h"
#include "simulated_device.h"
#include "test_support.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

struct HttpAnswer {
  int status = 0;  ///< 0 when no answer came
  std::string head;
  std::string body;
};

/// A blocking TCP socket bound to loopback address `from` (any port) and
/// connected to 127.0.0.1:`port`; -1 when either fails.
int ConnectFrom(const char* from, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in source{};
  source.sin_family = AF_INET;
  inet_pton(AF_INET, from, &source.sin_addr);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

/// One HTTP/1.0 request to 127.0.0.1:`port` from loopback address `from`,
/// read until the server closes or `limit` has passed since the connection
/// began, as a client that gives up then.
HttpAnswer HttpGet(int port, const std::string& target, const std::string& headers = {},
                   const std::string& method = "GET", const char* from = "127.0.0.1",
                   std::chrono::milliseconds limit = seconds(20)) {
  HttpAnswer answer;
  Clock::time_point deadline = Clock::now() + limit;
  int fd = ConnectFrom(from, port);
  if (fd < 0) return answer;
  std::string request =
      method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
  std::string got;
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    while (Clock::now() < deadline) {
      pollfd wait{fd, POLLIN, 0};
      if (poll(&wait, 1, 100) <= 0) continue;
      ssize_t size = recv(fd, buffer, sizeof buffer, 0);
      if (size <= 0) break;
      got.append(buffer, static_cast<std::size_t>(size));
    }
  }
  close(fd);
  std::size_t end = got.find("\r\n\r\n");
  if (got.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) return answer;
  answer.status = std::atoi(got.c_str() + 9);
  answer.head = got.substr(0, end);
  answer.body = got.substr(end + 4);
  return answer;
}

/// The value of the sample `name` (with its labels, if any) in exposition
/// text; empty when there is none.
std::string Sample(const std::string& text, const std::string& name) {
  std::size_t at = text.rfind("\n" + name + " ");
  if (text.rfind(name + " ", 0) == 0)
    at = 0;
  else if (at == std::string::npos)
    return {};
  else
    ++at;
  std::size_t start = at + name.size() + 1;
  return text.substr(start, text.find('\n', start) - start);
}

double Seconds(const std::string& text) {
  return std::atof(Sample(text, "ombrel_probe_duration_seconds").c_str());
}

/// ombrel-exporter on 127.0.0.1 with a free port, in `dir`, asked over HTTP.
class Exporter : public ExporterProcess {
 public:
  using ExporterProcess::ExporterProcess;
  HttpAnswer Get(const std::string& target, const std::string& headers = {}) const {
    return HttpGet(port(), target, headers);
  }
};

/// ombrel-sim as `count` devices from 127.0.0.2.
using Simulator = SimulatedFleet;

/// "NAME 127.0.0.2 RPORT WPORT" for a fake device.
std::string Record(const std::string& name, const FakeDevice& device) {
  return name + " 127.0.0.2 " + std::to_string(device.rport()) + " " +
         std::to_string(device.wport()) + "\n";
}

FakeDevice::Handler Silent() {
  return [](FakeDevice&, std::string_view, int) {};
}

/// Answers every good frame with "up" and the one reply fault named.
FakeDevice::Handler AnsweringWith(bool ReplyFaults::*fault) {
  return [fault](FakeDevice& device, std::string_view datagram, int) {
    FrameView frame;
    if (ParseFrame(datagram, &frame) == FrameStatus::kGood)
      device.Send(BuildReply(frame.letter, "up", Fault(fault)));
  };
}

constexpr char kSuccess[] = "ombrel_probe_success";

TEST(ExporterTest, LiveAndSilentDevices) {
  TempDir dir;
  Simulator sim(dir, 2, {"--silent-every", "2"});  // the second never answers
  Exporter exporter(dir);

  HttpAnswer live = exporter.Get("/probe?target=" + sim.names()[0]);
  EXPECT_EQ(live.status, 200);
  EXPECT_NE(live.head.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
  for (const char* metric :
       {"success", "duration_seconds", "letter_ok", "checksum_ok", "reply_info"})
    EXPECT_NE(live.body.find(std::string("# TYPE ombrel_probe_") + metric + " gauge\n"),
              std::string::npos)
        << metric;
  EXPECT_EQ(Sample(live.body, kSuccess), "1");
  EXPECT_EQ(Sample(live.body, "ombrel_probe_letter_ok"), "1");
  EXPECT_EQ(Sample(live.body, "ombrel_probe_checksum_ok"), "1");
  EXPECT_EQ(Sample(live.body,
                   std::string("ombrel_probe_reply_info{payload=\"") + kSimulatorVersion + "\"}"),
            "1");

  HttpAnswer silent =
      exporter.Get("/probe?target=" + sim.names()[1], "X-Prometheus-Scrape-Timeout-Seconds: 1\r\n");
  EXPECT_EQ(silent.status, 200);
  EXPECT_EQ(Sample(silent.body, kSuccess), "0");
  EXPECT_EQ(Sample(silent.body, "ombrel_probe_letter_ok"), "0");
  EXPECT_EQ(Sample(silent.body, "ombrel_probe_checksum_ok"), "0");
  EXPECT_EQ(silent.body.find("ombrel_probe_reply_info"), std::string::npos);
}

// `count=N` through the real exporter and the simulator: N exchanges in one
// scrape, the answers and round trips counted, the round trips to the
// microsecond of the real clock (their times and letters are exact in
// ProbeHandlerTest).
TEST(ExporterTest, ACountedProbeCountsAnswersWithinTheScrape) {
  TempDir dir;
  Simulator sim(dir, 1, {"--drop-every", "2"});  // every second frame ignored
  FakeDevice silent(Silent(), FreeUdpPort());
  std::ifstream simulated(dir.path() + "/devlist.txt");
  std::string list((std::istreambuf_iterator<char>(simulated)), std::istreambuf_iterator<char>());
  dir.Write("devlist.txt", list + Record("silent", silent));
  Exporter exporter(dir);

  HttpAnswer dropping = exporter.Get("/probe?target=" + sim.names()[0] + "&count=10",
                                     "X-Prometheus-Scrape-Timeout-Seconds: 5\r\n");
  ASSERT_EQ(dropping.status, 200);
  EXPECT_EQ(Sample(dropping.body, "ombrel_probe_exchanges"), "10");
  EXPECT_EQ(Sample(dropping.body, "ombrel_probe_answered"), "5");
  EXPECT_EQ(Sample(dropping.body, kSuccess), "1");
  EXPECT_LT(Seconds(dropping.body), 5.0) << "answered after the scrape timeout";
  double min = std::atof(Sample(dropping.body, "ombrel_probe_rtt_min_seconds").c_str());
  double avg = std::atof(Sample(dropping.body, "ombrel_probe_rtt_avg_seconds").c_str());
  double max = std::atof(Sample(dropping.body, "ombrel_probe_rtt_max_seconds").c_str());
  EXPECT_GT(min, 0);
  EXPECT_LE(min, avg);
  EXPECT_LE(avg, max);
  // Whole milliseconds all three, one chance in a billion with microseconds measured.
  bool finer = false;
  for (double value : {min, avg, max})
    finer = finer || std::llround(value * 1e6) % 1000 != 0;
  EXPECT_TRUE(finer) << dropping.body;

  HttpAnswer tooMany = exporter.Get("/probe?target=silent&count=101");
  EXPECT_EQ(tooMany.status, 400);
  EXPECT_EQ(tooMany.body, "bad parameter 'count': '101' is not a number from 1 to 100\n");
  EXPECT_EQ(silent.frames().size(), 0u) << "a refused probe sent a frame";
}

// Each page in the format the scrape's Accept header asks for.
TEST(ExporterTest, OpenMetricsWhenTheScrapeAsksForIt) {
  TempDir dir;
  Simulator sim(dir, 1);
  Exporter exporter(dir);
  const std::string openMetrics =
      "Accept: application/openmetrics-text;version=1.0.0,application/openmetrics-text;"
      "version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1\r\n";
  for (const std::string& page : {"/probe?target=" + sim.names()[0], std::string("/metrics")}) {
    SCOPED_TRACE(page);
    HttpAnswer asked = exporter.Get(page, openMetrics);
    ASSERT_EQ(asked.status, 200);
    EXPECT_NE(asked.head.find("Content-Type: application/openmetrics-text; version=1.0.0; "
                              "charset=utf-8\r\n"),
              std::string::npos)
        << asked.head;
    ASSERT_GE(asked.body.size(), 6u);
    EXPECT_EQ(asked.body.substr(asked.body.size() - 6), "# EOF\n");
    HttpAnswer plain = exporter.Get(page);
    EXPECT_NE(plain.head.find("Content-Type: text/plain; version=0.0.4; charset=utf-8"),
              std::string::npos);
    EXPECT_EQ(plain.body.find("# EOF"), std::string::npos);
  }
  HttpAnswer metrics = exporter.Get("/metrics", openMetrics);
  EXPECT_NE(metrics.body.find("# TYPE ombrel_exporter_probes counter\n"), std::string::npos);
  EXPECT_EQ(Sample(metrics.body, "ombrel_exporter_probes_total{outcome=\"success\"}"), "2");
}

TEST(ExporterTest, RefusedRequestsSendNothing) {
  const std::string tooLong(kMaxCommandLength + 1, 'A');
  struct Case {
    std::string target;
    std::string header;
    int status;
    std::string body;
  } cases[] = {
      {"/probe", "", 400, "missing parameter 'target'\n"},
      {"/probe?target=", "", 400, "missing parameter 'target'\n"},
      {"/probe?command=RXR", "", 400, "missing parameter 'target'\n"},
      {"/probe?target=nodev", "", 400, "unknown target 'nodev'\n"},
      {"/probe?target=%1B%5B31m%0A", "", 400, "unknown target '\\x1b[31m\\n'\n"},
      {"/probe?target=dev&command=" + tooLong, "", 400, "command longer than 73 characters\n"},
      {"/probe?target=dev", "X-Prometheus-Scrape-Timeout-Seconds: soon\r\n", 400,
       "bad X-Prometheus-Scrape-Timeout-Seconds 'soon'\n"},
      {"/probe?target=dev&command=SYR", "", 403, "command 'SYR' is not allowed\n"},
      {"/probe?target=dev&command=", "", 403, "command '' is not allowed\n"},
      {"/probe?target=dev&command=RXR%0D", "", 403, "command 'RXR\\r' is not allowed\n"},
      {"/nowhere", "", 404, "not found: '/nowhere'\n"},
  };
  TempDir dir;
  FakeDevice device(FakeDevice::Answering("up"), FreeUdpPort());
  dir.Write("devlist.txt", Record("dev", device));
  Exporter exporter(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpAnswer answer = exporter.Get(c.target, c.header);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
  }
  EXPECT_TRUE(device.frames().empty());
  EXPECT_EQ(HttpGet(exporter.port(), "/probe?target=dev", "", "POST").status, 405);
  EXPECT_TRUE(device.frames().empty());
}

TEST(ExporterTest, AllowedCommandsGoOut) {
  TempDir dir;
  FakeDevice device(FakeDevice::Answering("done"), FreeUdpPort());
  dir.Write("devlist.txt", Record("dev", device));
  Exporter exporter(dir, {"--allow", "SYR", "--allow", "LED 1"});
  EXPECT_EQ(Sample(exporter.Get("/probe?target=dev&command=SYR").body, kSuccess), "1");
  EXPECT_EQ(Sample(exporter.Get("/probe?target=dev&command=LED+1").body, kSuccess), "1");
  // RXR is the default only while no --allow is given.
  EXPECT_EQ(exporter.Get("/probe?target=dev").status, 403);
  EXPECT_EQ(device.frames(),
            (std::vector<std::string>{FrameFor('a', "SYR"), FrameFor('b', "LED 1")}));
}

TEST(ExporterTest, RepliesAsTheyCame) {
  struct Case {
    const char* name;
    FakeDevice::Handler handler;
    const char* letterOk;
    const char* checksumOk;
    std::string info;  // the reply_info sample's name
  } cases[] = {
      {"bytes escaped", FakeDevice::Answering("\xff\"\\\nok\r"), "1", "1",
       "ombrel_probe_reply_info{payload=\"\\\\xff\\\"\\\\\\n"
       "ok\r\"}"},
      {"bad checksum", AnsweringWith(&ReplyFaults::badChecksum), "1", "0",
       "ombrel_probe_reply_info{payload=\"up\"}"},
      {"wrong letter", AnsweringWith(&ReplyFaults::wrongLetter), "0", "1",
       "ombrel_probe_reply_info{payload=\"up\"}"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeDevice device(c.handler, FreeUdpPort());
    dir.Write("devlist.txt", Record("dev", device));
    Exporter exporter(dir);
    HttpAnswer answer =
        exporter.Get("/probe?target=dev", "X-Prometheus-Scrape-Timeout-Seconds: 2\r\n");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(Sample(answer.body, "ombrel_probe_letter_ok"), c.letterOk);
    EXPECT_EQ(Sample(answer.body, "ombrel_probe_checksum_ok"), c.checksumOk);
    EXPECT_EQ(Sample(answer.body, kSuccess),
              std::string(c.letterOk) == "1" && std::string(c.checksumOk) == "1" ? "1" : "0");
    EXPECT_EQ(Sample(answer.body, c.info), "1") << answer.body;
  }
}

// Each device answers only once every device has its frame: probed one
// after another, the first probe would wait in vain and fail.
TEST(ExporterTest, FiftyDevicesAreProbedAtOnce) {
  constexpr int kDevices = 50;
  TempDir dir;
  std::atomic<int> framesIn{0};
  std::vector<std::unique_ptr<FakeDevice>> devices;
  std::string list;
  for (int i = 0; i < kDevices; ++i) {
    devices.push_back(std::make_unique<FakeDevice>(
        [&framesIn](FakeDevice& device, std::string_view datagram, int) {
          FrameView frame;
          if (ParseFrame(datagram, &frame) != FrameStatus::kGood) return;
          ++framesIn;
          // Bounded: a device left waiting gives up, and its probe fails.
          for (int wait = 0; wait < 1000 && framesIn < kDevices; ++wait)
            std::this_thread::sleep_for(milliseconds(5));
          device.Send(BuildReply(frame.letter, "ALL HERE"));
        },
        FreeUdpPort()));
    list += Record("dev" + std::to_string(i), *devices.back());
  }
  dir.Write("devlist.txt", list);
  Exporter exporter(dir);
  std::vector<HttpAnswer> answers(kDevices);
  std::vector<std::thread> probes;
  for (int i = 0; i < kDevices; ++i)
    probes.emplace_back([&, i] {
      answers[i] = exporter.Get("/probe?target=dev" + std::to_string(i),
                                "X-Prometheus-Scrape-Timeout-Seconds: 30\r\n");
    });
  for (std::thread& probe : probes) probe.join();
  for (int i = 0; i < kDevices; ++i) EXPECT_EQ(Sample(answers[i].body, kSuccess), "1") << i;
  EXPECT_EQ(framesIn.load(), kDevices);
}

TEST(ExporterTest, ProbesOfOneDeviceEachGetTheirOwnReply) {
  constexpr int kProbes = 20;
  TempDir dir;
  FakeDevice device(
      [](FakeDevice& self, std::string_view datagram, int index) {
        FrameView frame;
        if (ParseFrame(datagram, &frame) != FrameStatus::kGood) return;
        std::this_thread::sleep_for(milliseconds(10));
        self.Send(BuildReply(frame.letter, "reply " + std::to_string(index)));
      },
      FreeUdpPort());
  dir.Write("devlist.txt", Record("dev", device));
  Exporter exporter(dir);
  std::vector<HttpAnswer> answers(kProbes);
  std::vector<std::thread> probes;
  for (int i = 0; i < kProbes; ++i)
    probes.emplace_back([&, i] { answers[i] = exporter.Get("/probe?target=dev"); });
  for (std::thread& probe : probes) probe.join();
  std::set<std::string> replies;
  for (const HttpAnswer& answer : answers) {
    EXPECT_EQ(Sample(answer.body, kSuccess), "1") << answer.body;
    std::size_t at = answer.body.find("payload=\"");
    if (at != std::string::npos)
      replies.insert(answer.body.substr(at + 9, answer.body.find('"', at + 9) - at - 9));
  }
  std::set<std::string> expected;
  for (int i = 0; i < kProbes; ++i) expected.insert("reply " + std::to_string(i));
  EXPECT_EQ(replies, expected);
  // One frame at a time, each with the next letter.
  std::vector<std::string> frames = device.frames();
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kProbes));
  for (int i = 0; i < kProbes; ++i)
    EXPECT_EQ(frames[i], FrameFor(static_cast<char>('a' + i), "RXR"));
}

TEST(ExporterTest, DevicesSharingAnAddressAndReplyPortTakeTurns) {
  // Two devices behind one address reply to one port: their replies can be
  // told apart only by sending to one of them at a time.
  constexpr int kProbes = 8;
  auto answeringName = [](std::string name) {
    return [name](FakeDevice& device, std::string_view datagram, int) {
      FrameView frame;
      if (ParseFrame(datagram, &frame) != FrameStatus::kGood) return;
      std::this_thread::sleep_for(milliseconds(20));
      device.Send(BuildReply(frame.letter, name));
    };
  };
  TempDir dir;
  int wport = FreeUdpPort();
  FakeDevice first(answeringName("first"), wport);
  FakeDevice second(answeringName("second"), wport);
  dir.Write("devlist.txt", Record("first", first) + Record("second", second));
  Exporter exporter(dir);
  std::vector<HttpAnswer> answers(2 * kProbes);
  std::vector<std::thread> probes;
  for (int i = 0; i < 2 * kProbes; ++i)
    probes.emplace_back([&, i] {
      answers[i] = exporter.Get(std::string("/probe?target=") + (i % 2 ? "second" : "first"));
    });
  for (std::thread& probe : probes) probe.join();
  for (int i = 0; i < 2 * kProbes; ++i) {
    std::string info =
        std::string("ombrel_probe_reply_info{payload=\"") + (i % 2 ? "second" : "first") + "\"}";
    EXPECT_EQ(Sample(answers[i].body, info), "1") << i << answers[i].body;
    EXPECT_EQ(Sample(answers[i].body, kSuccess), "1") << i;
  }
  EXPECT_EQ(first.frames().size(), static_cast<std::size_t>(kProbes));
  EXPECT_EQ(second.frames().size(), static_cast<std::size_t>(kProbes));
}

TEST(ExporterTest, CopiesOfAReplyAnswerNoLaterProbe) {
  TempDir dir;
  Simulator sim(dir, 1, {"--twice"});
  Exporter exporter(dir);
  for (int i = 0; i < 3; ++i) {
    HttpAnswer answer = exporter.Get("/probe?target=" + sim.names()[0]);
    EXPECT_EQ(Sample(answer.body, kSuccess), "1") << i;
    EXPECT_EQ(Sample(answer.body, "ombrel_probe_letter_ok"), "1") << i;
  }
  HttpAnswer metrics = exporter.Get("/metrics");
  auto dropped = [&](const char* reason) {
    return std::atoi(Sample(metrics.body, std::string("ombrel_exporter_dropped_datagrams_total{"
                                                      "reason=\"") +
                                              reason + "\"}")
                         .c_str());
  };
  // Each copy is dropped, never taken for a later probe's answer: stale
  // when it came while no probe of the device waited, a duplicate or late
  // when the next probe's frame was out already, by how its letter stood
  // then. The last copy may still be unread.
  int copies = dropped("stale") + dropped("late") + dropped("duplicate");
  EXPECT_GE(copies, 2) << metrics.body;
  EXPECT_LE(copies, 3) << metrics.body;
  EXPECT_EQ(dropped("stranger"), 0);
}

/// A fake device "live" that answers "up", one "silent" that never
/// answers, and the exporter on their device list.
class LiveAndSilentTest : public ::testing::Test {
 protected:
  LiveAndSilentTest() {
    dir_.Write("devlist.txt", Record("live", live_) + Record("silent", silent_));
    exporter_ = std::make_unique<Exporter>(dir_);
  }
  TempDir dir_;
  FakeDevice live_{FakeDevice::Answering("up"), FreeUdpPort()};
  FakeDevice silent_{Silent(), FreeUdpPort()};
  std::unique_ptr<Exporter> exporter_;
};

TEST_F(LiveAndSilentTest, OwnMetricsCountProbesByOutcome) {
  Exporter& exporter = *exporter_;
  exporter.Get("/probe?target=live");
  exporter.Get("/probe?target=live");
  exporter.Get("/probe?target=silent", "X-Prometheus-Scrape-Timeout-Seconds: 1\r\n");
  exporter.Get("/probe?target=live&command=SYR");
  exporter.Get("/probe?target=gone");
  HttpAnswer metrics = exporter.Get("/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(Sample(metrics.body, "ombrel_exporter_build_info{version=\"" OMBREL_VERSION "\"}"),
            "1");
  const std::pair<const char*, const char*> counts[] = {
      {"success", "2"},      {"no_reply", "1"}, {"refused", "1"}, {"bad_request", "1"},
      {"check_failed", "0"}, {"not_sent", "0"}, {"failed", "0"}};
  for (const auto& [outcome, count] : counts)
    EXPECT_EQ(Sample(metrics.body,
                     std::string("ombrel_exporter_probes_total{outcome=\"") + outcome + "\"}"),
              count)
        << outcome;
  EXPECT_NE(metrics.body.find("# TYPE ombrel_exporter_probes_total counter\n"), std::string::npos);
  HttpAnswer page = exporter.Get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("href=\"/metrics\""), std::string::npos);
  EXPECT_NE(page.body.find("href=\"/probe?target="), std::string::npos);
}

TEST(ExporterTest, DeviceListReadAgainWhenItChanges) {
  TempDir dir;
  FakeDevice device(FakeDevice::Answering("up"), FreeUdpPort());
  dir.Write("devlist.txt", "");
  Exporter exporter(dir);
  EXPECT_EQ(exporter.Get("/probe?target=dev").status, 400);
  dir.Write("devlist.txt", Record("dev", device));
  EXPECT_EQ(Sample(exporter.Get("/probe?target=dev").body, kSuccess), "1");
  // An address that is not dotted-decimal IPv4: nothing can go out.
  dir.Write("devlist.txt", "named device.example 5000 5001\n");
  HttpAnswer named = exporter.Get("/probe?target=named");
  EXPECT_EQ(named.status, 200);
  EXPECT_EQ(Sample(named.body, kSuccess), "0");
  EXPECT_EQ(
      Sample(exporter.Get("/metrics").body, "ombrel_exporter_probes_total{outcome=\"not_sent\"}"),
      "1");
  std::filesystem::remove(dir.path() + "/devlist.txt");
  HttpAnswer gone = exporter.Get("/probe?target=dev");
  EXPECT_EQ(gone.status, 500);
  EXPECT_EQ(gone.body, "cannot read 'devlist.txt': No such file or directory\n");
}

// The first record of a name is the device; a short record or a bad one
// fails its probe with the line every program gives, and nothing goes out
// for it; the others are probed as ever.
TEST(ExporterTest, TheFirstRecordOfANameIsProbedAndAShortOneFails) {
  TempDir dir;
  FakeDevice device(FakeDevice::Answering("up"), FreeUdpPort());
  FakeDevice other(FakeDevice::Answering("other"), FreeUdpPort());
  dir.Write("devlist.txt",
            Record("dev", device) + Record("dev", other) + "odd 127.0.0.2 5x0 5003\n" +
                "short 127.0.0.2 " + std::to_string(other.rport()) + "\n");
  Exporter exporter(dir);
  EXPECT_EQ(Sample(exporter.Get("/probe?target=dev").body, kSuccess), "1");
  HttpAnswer odd = exporter.Get("/probe?target=odd");
  EXPECT_EQ(odd.status, 500);
  EXPECT_EQ(odd.body,
            "devlist.txt:3: device 'odd': RPORT '5x0' is not a port number (1 to 65535)\n");
  HttpAnswer shortOne = exporter.Get("/probe?target=short");
  EXPECT_EQ(shortOne.status, 500);
  EXPECT_EQ(shortOne.body,
            "the record of 'short' in 'devlist.txt' lacks IP ADDRESS, RPORT or WPORT\n");
  EXPECT_EQ(device.frames(), (std::vector<std::string>{FrameFor('a', "RXR")}));
  EXPECT_TRUE(other.frames().empty());
}

/// A field of /proc/PID/status or /proc/PID/io ("VmHWM", "rchar"), in its
/// own unit; -1 when it cannot be read.
long long ProcField(pid_t pid, const char* file, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atoll(line.c_str() + field.size() + 1);
  }
  return -1;
}

// The sanitizers' own memory would hide what the exporter holds.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// What is no regular file, or too large, is never read: every probe gets
// a 500 with the reason, memory stays small, and SIGTERM still ends it.
TEST(ExporterTest, UnusableDeviceListsAnswer500AndTheExporterStaysSmall) {
  TempDir dir;
  for (const UnusableList& list : UnusableDeviceLists(dir)) {
    SCOPED_TRACE(list.path);
    Exporter exporter(dir, {"--devlist", list.path});
    pid_t pid = exporter.process().pid();
    long long startKiB = ProcField(pid, "status", "VmHWM");
    Clock::time_point start = Clock::now();
    HttpAnswer answer = exporter.Get("/probe?target=dev");
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 5.0);
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, "cannot read '" + list.path + "': " + list.reason + "\n");
    EXPECT_EQ(exporter.Get("/probe?target=dev").status, 500);  // again, from the same reading
    long long peakKiB = ProcField(pid, "status", "VmHWM");
    EXPECT_LT(peakKiB - startKiB, 16 * 1024);
    if (!kSanitized) {
      EXPECT_LT(peakKiB, 64 * 1024);
    }
    kill(pid, SIGTERM);
    ExitResult exit = exporter.process().Wait(seconds(2));
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 0);
  }
}

/// A device list of `records` records, the last one `last`, its time of
/// change an hour ago (settled: read once and kept).
std::string WriteLongList(const TempDir& dir, std::size_t records, const std::string& last) {
  std::string text;
  text.reserve(records * 32);
  char line[64];
  for (std::size_t i = 1; i < records; ++i) {
    std::snprintf(line, sizeof line, "dev-%07zu 10.%zu.%zu.%zu 5000 5001\n", i, i >> 16 & 255,
                  i >> 8 & 255, i & 255);
    text += line;
  }
  text += last;
  dir.Write("devlist.txt", text);
  const std::string path = dir.path() + "/devlist.txt";
  std::filesystem::last_write_time(
      path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  return path;
}

/// Probes `name` until it is found with success 1, within `tries`; true when it was.
bool ProbeUntilFound(Exporter* exporter, const std::string& name, int tries = 200) {
  for (int i = 0; i < tries; ++i)
    if (Sample(exporter->Get("/probe?target=" + name).body, kSuccess) == "1") return true;
  return false;
}

// A device list takes memory in proportion to its file: at most three
// times its bytes at the peak of a reading, while the list before it still
// answers, and at most twice after; a small list that replaces it gives
// the memory back. Swapped twice, as a list that is edited now and then.
TEST(ExporterTest, ADeviceListTakesMemoryInProportionToItsFile) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' own memory would hide the exporter's";
  TempDir dir;
  FakeDevice device(FakeDevice::Answering("up"), FreeUdpPort());
  dir.Write("devlist.txt", Record("dev", device));
  Exporter exporter(dir);
  pid_t pid = exporter.process().pid();
  ASSERT_TRUE(ProbeUntilFound(&exporter, "dev"));
  long long basePeakKiB = ProcField(pid, "status", "VmHWM");
  long long baseKiB = ProcField(pid, "status", "VmRSS");
  ASSERT_GT(basePeakKiB, 0);
  for (int swap = 0; swap < 2; ++swap) {
    SCOPED_TRACE("swap " + std::to_string(swap));
    std::string path = WriteLongList(dir, 1000000, Record("last", device));
    long long fileKiB = static_cast<long long>(std::filesystem::file_size(path) / 1024);
    // Asked at once, the small list still answers, or the large one does.
    HttpAnswer during = exporter.Get("/probe?target=dev");
    EXPECT_TRUE(during.status == 200 || during.status == 400) << during.status;
    ASSERT_TRUE(ProbeUntilFound(&exporter, "last"));
    EXPECT_EQ(exporter.Get("/probe?target=dev").status, 400);  // the large list has no "dev"
    EXPECT_LE(ProcField(pid, "status", "VmHWM") - basePeakKiB, 3 * fileKiB);
    EXPECT_LE(ProcField(pid, "status", "VmRSS") - baseKiB, 2 * fileKiB);
    dir.Write("devlist.txt", Record("dev", device));
    ASSERT_TRUE(ProbeUntilFound(&exporter, "dev"));
    // The large list is freed by the reader just after the small one
    // answers: each probe after that gives it a moment more.
    long long keptKiB = ProcField(pid, "status", "VmRSS") - baseKiB;
    for (int i = 0; i < 100 && keptKiB > fileKiB / 8; ++i) {
      exporter.Get("/probe?target=dev");
      keptKiB = ProcField(pid, "status", "VmRSS") - baseKiB;
    }
    EXPECT_LE(keptKiB, fileKiB / 8);
  }
}

// A million-device list is read once: later probes read nothing of it
// while it stays as it is, and probes of its devices are answered.
TEST(ExporterTest, AMillionDeviceListIsReadOnce) {
  TempDir dir;
  FakeDevice device(FakeDevice::Answering("up"), FreeUdpPort());
  WriteLongList(dir, 1000000, Record("last", device));
  Exporter exporter(dir);
  pid_t pid = exporter.process().pid();
  // Answered once the reading that began at the start is done, however long it takes.
  int unknown = 0;
  for (int i = 0; i < 10 && unknown == 0; ++i) unknown = exporter.Get("/probe?target=nobody").status;
  ASSERT_EQ(unknown, 400);
  ASSERT_EQ(Sample(exporter.Get("/probe?target=last").body, kSuccess), "1");
  long long readBefore = ProcField(pid, "io", "rchar");
  ASSERT_GE(readBefore, 0);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(Sample(exporter.Get("/probe?target=last").body, kSuccess), "1");
    // Found, and not sent: no time left before this scrape timeout.
    EXPECT_EQ(Sample(exporter.Get("/probe?target=dev-0000001",
                                  "X-Prometheus-Scrape-Timeout-Seconds: 0.4\r\n")
                         .body,
                     kSuccess),
              "0");
    EXPECT_EQ(exporter.Get("/probe?target=nobody").status, 400);
  }
  // Bytes read by read(2) from any file: far less than one reading of the list.
  EXPECT_LT(ProcField(pid, "io", "rchar") - readBefore, 1 << 20);
  EXPECT_EQ(device.frames().size(), 21u);
}

// A stop while a long list is being read ends the exporter at once.
TEST(ExporterTest, SigtermWhileTheListIsReadEndsItAtOnce) {
  TempDir dir;
  FakeDevice device(FakeDevice::Answering("up"), FreeUdpPort());
  WriteLongList(dir, 1900000, Record("last", device));
  Exporter exporter(dir);
  HttpAnswer waiting;
  // The probe waits for the reading that began at the start.
  std::thread probe([&] { waiting = exporter.Get("/probe?target=last"); });
  kill(exporter.process().pid(), SIGTERM);
  ExitResult exit = exporter.process().Wait(seconds(2));
  probe.join();
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.status, 0);
}

/// A connection to 127.0.0.1:`port` that has sent `start` of a request and stalls.
int StalledClient(int port, const std::string& start) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  send(fd, start.data(), start.size(), MSG_NOSIGNAL);
  return fd;
}

TEST(ExporterTest, BadClientsDoNotStopServing) {
  TempDir dir;
  FakeDevice device(FakeDevice::Answering("up"), FreeUdpPort());
  dir.Write("devlist.txt", Record("dev", device));
  Exporter exporter(dir);
  HttpAnswer big =
      exporter.Get("/probe?target=dev", "X-Filler: " + std::string(16384, 'x') + "\r\n");
  EXPECT_GE(big.status, 400);
  EXPECT_LT(big.status, 500);
  HttpAnswer body = exporter.Get("/probe?target=dev", "Content-Length: 5\r\n");
  EXPECT_EQ(body.status, 413);
  EXPECT_TRUE(device.frames().empty());
  // Clients that stop halfway through their request hold no one else up.
  std::vector<int> stalled;
  for (const char* start : {"GET /pro", "GET /probe?target=dev HTTP/1.1\r\nHost: x\r\n", ""})
    stalled.push_back(StalledClient(exporter.port(), start));
  EXPECT_EQ(Sample(exporter.Get("/probe?target=dev").body, kSuccess), "1");
  EXPECT_EQ(exporter.Get("/metrics").status, 200);
  for (int fd : stalled) close(fd);
}

TEST(ExporterTest, TricklingClientCutOffAtTheRequestTimeout) {
  TempDir dir;
  FakeDevice device(FakeDevice::Answering("up"), FreeUdpPort());
  dir.Write("devlist.txt", Record("dev", device));
  Exporter exporter(dir, {"--web.request-timeout", "1"});
  int fd = StalledClient(exporter.port(), "G");
  ASSERT_GE(fd, 0);
  // A byte every 100 ms never leaves it idle, yet its time runs out.
  const std::string rest = "ET /probe?target=dev HTTP/1.1\r\nX-Slow: " + std::string(200, 'x');
  bool cut = false;
  Clock::time_point start = Clock::now();
  for (std::size_t i = 0; i < rest.size() && !cut; ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    pollfd wait{fd, POLLIN, 0};
    char byte;
    cut = send(fd, &rest[i], 1, MSG_NOSIGNAL) < 0 ||
          (poll(&wait, 1, 0) == 1 && recv(fd, &byte, 1, 0) <= 0);
  }
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  close(fd);
  EXPECT_TRUE(cut);
  EXPECT_LT(took, 10.0);  // the limit is 1 s; the trickle would last 20 s
  EXPECT_TRUE(device.frames().empty());
  EXPECT_EQ(Sample(exporter.Get("/probe?target=dev").body, kSuccess), "1");
}

/// Sends each of `targets` in turn as HTTP/1.1 on one connection, reading
/// each answer by its Content-Length; the answers' bodies, as many as came.
std::vector<std::string> OneConnection(int port, const std::vector<std::string>& targets) {
  std::vector<std::string> bodies;
  int fd = StalledClient(port, "");
  std::string got;
  for (const std::string& target : targets) {
    std::string request = "GET " + target +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "X-Prometheus-Scrape-Timeout-Seconds: 1\r\n\r\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) break;
    Clock::time_point deadline = Clock::now() + seconds(10);
    std::size_t end = std::string::npos, length = 0;
    while (Clock::now() < deadline) {
      end = got.find("\r\n\r\n");
      std::size_t field = got.find("Content-Length: ");
      if (end != std::string::npos && field != std::string::npos) {
        length = std::strtoul(got.c_str() + field + 16, nullptr, 10);
        if (got.size() >= end + 4 + length) break;
      }
      pollfd wait{fd, POLLIN, 0};
      if (poll(&wait, 1, 100) <= 0) continue;
      char buffer[4096];
      ssize_t size = recv(fd, buffer, sizeof buffer, 0);
      if (size <= 0) break;
      got.append(buffer, static_cast<std::size_t>(size));
    }
    if (end == std::string::npos || got.size() < end + 4 + length) break;
    bodies.push_back(got.substr(end + 4, length));
    got.erase(0, end + 4 + length);
  }
  close(fd);
  return bodies;
}

TEST_F(LiveAndSilentTest, ConnectionsStayOpenBetweenScrapes) {
  Exporter& exporter = *exporter_;
  // A probe that waited, its connection suspended meanwhile, still leaves
  // the connection open for the next.
  std::vector<std::string> bodies = OneConnection(
      exporter.port(), {"/probe?target=live", "/probe?target=silent", "/probe?target=live"});
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(Sample(bodies[0], kSuccess), "1");
  EXPECT_EQ(Sample(bodies[1], kSuccess), "0");
  EXPECT_EQ(Sample(bodies[2], kSuccess), "1");
}

TEST(ExporterTest, StopSignalsEndItCleanly) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    TempDir dir;
    FakeDevice device(Silent(), FreeUdpPort());
    dir.Write("devlist.txt", Record("dev", device));
    Exporter exporter(dir);
    HttpAnswer waiting;
    std::thread probe([&] { waiting = exporter.Get("/probe?target=dev"); });
    ASSERT_TRUE(device.WaitHandled(1, seconds(5)));
    kill(exporter.process().pid(), signal);
    ExitResult exit = exporter.process().Wait(seconds(3));
    probe.join();
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 0);
    // The probe still waiting was answered, not cut off.
    EXPECT_EQ(waiting.status, 503);
  }
}

TEST(ExporterTest, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;  // the start of stdout
    std::string errors;  // the start of stderr
  } cases[] = {
      {{"--version"}, 0, "ombrel-exporter " OMBREL_VERSION "\n", ""},
      {{"--help"}, 0, "usage: ombrel-exporter [OPTIONS]\n", ""},
      {{"--bogus"}, 2, "", "ombrel-exporter: unknown option '--bogus'\n"},
      {{"--bogus=1"}, 2, "", "ombrel-exporter: unknown option '--bogus'\n"},
      {{"-x"}, 2, "", "ombrel-exporter: unknown option '-x'\n"},
      {{"-xy"}, 2, "", "ombrel-exporter: unknown option '-x'\n"},  // not the program's name
      {{"--devlist"}, 2, "", "ombrel-exporter: option '--devlist' needs a value\n"},
      {{"extra"}, 2, "", "ombrel-exporter: unexpected argument 'extra'\n"},
      {{"--allow", ""}, 2, "", "ombrel-exporter: --allow: the command is empty\n"},
      {{"--web.request-timeout", "0"},
       2,
       "",
       "ombrel-exporter: --web.request-timeout: '0' is not a time from 1 to 3600 s (a number of seconds, or with a unit: 500ms, 2s, 1m)\n"},
      {{"--web.first-request-timeout", "1500ms"},
       2,
       "",
       "ombrel-exporter: --web.first-request-timeout: '1500ms' is not a whole number of "
       "seconds\n"},
      {{"--probe.max-timeout", "0"},
       2,
       "",
       "ombrel-exporter: --probe.max-timeout: '0' is not a time from 1 to 86400 s (a number of seconds, or with a unit: 500ms, 2s, 1m)\n"},
      {{"--probe.port-idle", "61m"},
       2,
       "",
       "ombrel-exporter: --probe.port-idle: '61m' is not a time from 0 to 3600 s"},
      {{"--probe.client-queue", "many"},
       2,
       "",
       "ombrel-exporter: --probe.client-queue: 'many' is not a number from 1 to 100000\n"},
      {{"--web.max-connections", "15"},
       2,
       "",
       "ombrel-exporter: --web.max-connections: '15' is not a number from 16 to 1000000\n"},
      {{"--allow", std::string(kMaxCommandLength + 1, 'A')},
       2,
       "",
       "ombrel-exporter: --allow: '" + std::string(kMaxCommandLength + 1, 'A') +
           "' is longer than 73 characters\n"},
      {{"--web.listen-address", "127.0.0.1"},
       2,
       "",
       "ombrel-exporter: '127.0.0.1' is not HOST:PORT\n"},
      {{"--web.listen-address", "127.0.0.1:70000"},
       2,
       "",
       "ombrel-exporter: '70000' is not a port number (0-65535)\n"},
      // Numeric addresses and localhost only: nothing waits on a name lookup.
      {{"--web.listen-address", "somehost:1"},
       2,
       "",
       "ombrel-exporter: cannot listen on 'somehost:1': "},
      {{"--web.listen-address", "[::1:1"}, 2, "", "ombrel-exporter: cannot listen on '[::1:1': "},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    RunResult run = RunWithArgs(ExporterPath(), dir.path(), c.args, {}, seconds(10));
    EXPECT_EQ(run.exit.status, c.status);
    EXPECT_EQ(run.output.substr(0, c.output.size()), c.output);
    EXPECT_EQ(run.errors.substr(0, c.errors.size()), c.errors);
  }
}

TEST(ExporterTest, BusyPortNamed) {
  TempDir dir;
  Exporter first(dir);
  std::string address = "127.0.0.1:" + std::to_string(first.port());
  RunResult run =
      RunWithArgs(ExporterPath(), dir.path(), {"--web.listen-address", address}, {}, seconds(10));
  EXPECT_EQ(run.exit.status, 2);
  // The port asked for and the system's reason, not the library's "port 0".
  EXPECT_EQ(run.errors,
            "ombrel-exporter: cannot listen on '" + address + "': Address already in use\n");
}

// What operators of the Prometheus exporters rely on: debug=true gives the
// probe's log, a parameter no probe takes is refused by its name, and
// /-/healthy and /-/ready answer.
TEST(ExporterTest, ConventionsOfThePrometheusExporters) {
  TempDir dir;
  FakeDevice live(FakeDevice::Answering("up"), FreeUdpPort());
  FakeDevice silent(Silent(), FreeUdpPort());
  dir.Write("devlist.txt", Record("live", live) + Record("silent", silent));
  Exporter exporter(dir);
  HttpAnswer debug = exporter.Get("/probe?target=live&debug=true");
  EXPECT_EQ(debug.status, 200);
  EXPECT_NE(debug.head.find("\r\nContent-Type: text/plain; charset=utf-8"), std::string::npos)
      << debug.head;
  EXPECT_EQ(debug.body.rfind("Logs for the probe:\n", 0), 0u) << debug.body;
  HttpAnswer failed =
      exporter.Get("/probe?target=silent&debug=true", "X-Prometheus-Scrape-Timeout-Seconds: 1\r\n");
  struct Case {
    const HttpAnswer* answer;
    std::vector<std::string> lines;  // in the log, in this order
  } cases[] = {
      {&debug,
       {"s device 'live' at 127.0.0.2", "s frame sent: \"$aRXR#", "s reply after ",
        "s probe succeeded\n", "\nMetrics that would have been returned:\n",
        "\nombrel_probe_success 1\n"}},
      {&failed,
       {"s frame sent: \"$", "s no reply: ", "s probe failed: no reply\n",
        "\nombrel_probe_success 0\n"}},
  };
  for (const Case& c : cases) {
    std::size_t at = 0;
    for (const std::string& line : c.lines) {
      at = c.answer->body.find(line, at);
      EXPECT_NE(at, std::string::npos) << line << " not in its place in:\n" << c.answer->body;
    }
  }
  HttpAnswer unknown = exporter.Get("/probe?target=live&module=icmp");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, "unknown parameter 'module'\n");
  EXPECT_EQ(exporter.Get("/-/healthy").body, "Healthy\n");
  EXPECT_EQ(exporter.Get("/-/ready").body, "Ready\n");
  EXPECT_EQ(live.frames().size(), 1u);  // the refused probe sent nothing
}

// A reply port another program holds fails every probe of its device:
// one line on standard error for them all, not one a probe.
TEST(ExporterTest, AReplyPortHeldElsewhereIsOneLineNotOneAProbe) {
  TempDir dir;
  FakeDevice device(FakeDevice::Answering("up"), FreeUdpPort());
  dir.Write("devlist.txt", Record("dev", device));
  int held = BoundUdpSocket("0.0.0.0", device.wport());
  ASSERT_GE(held, 0);
  Exporter exporter(dir, {"--probe.port-idle", "0"});
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(exporter.Get("/probe?target=dev", "X-Prometheus-Scrape-Timeout-Seconds: 1\r\n").status,
              500);
  exporter.process().RequestStop();
  exporter.process().ReadToEnd(seconds(10));  // its stderr with its stdout
  EXPECT_TRUE(exporter.process().Wait(seconds(10)).exited);
  CloseUdpSocket(held);
  const std::string& errors = exporter.process().errors();
  const std::string line = "ombrel-exporter: probe of 'dev': cannot open reply port " +
                           std::to_string(device.wport()) + " (WPORT of 'dev'): ";
  EXPECT_EQ(errors.rfind(line, 0), 0u) << errors;
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
  EXPECT_TRUE(device.frames().empty());
}

// "localhost:PORT", as the blackbox exporter takes it: loopback, without a resolver.
TEST(ExporterTest, LocalhostIsLoopback) {
  TempDir dir;
  FakeDevice device(FakeDevice::Answering("up"), FreeUdpPort());
  dir.Write("devlist.txt", Record("dev", device));
  for (const char* host : {"localhost", "LocalHost"}) {
    SCOPED_TRACE(host);
    Exporter exporter(dir, {"--web.listen-address", std::string(host) + ":0"});
    EXPECT_EQ(exporter.process().output().rfind("listening on 127.0.0.1:", 0), 0u)
        << exporter.process().output();
    EXPECT_EQ(Sample(exporter.Get("/probe?target=dev").body, kSuccess), "1");
  }
}

TEST(ExporterPrometheusTest, ExpositionPassesPromtool) {
  const char* promtool = "/usr/bin/promtool";
  if (access(promtool, X_OK) != 0) GTEST_SKIP() << "promtool is not installed (" << promtool << ")";
  TempDir dir;
  FakeDevice live(FakeDevice::Answering("up"), FreeUdpPort());
  FakeDevice odd(FakeDevice::Answering("\xff\"\\\n{}=,\r\t\xc3("), FreeUdpPort());
  FakeDevice silent(Silent(), FreeUdpPort());
  dir.Write("devlist.txt", Record("live", live) + Record("odd", odd) + Record("silent", silent));
  Exporter exporter(dir);
  for (const char* target :
       {"/probe?target=live", "/probe?target=odd", "/probe?target=silent", "/metrics"}) {
    SCOPED_TRACE(target);
    HttpAnswer answer = exporter.Get(target, "X-Prometheus-Scrape-Timeout-Seconds: 1\r\n");
    ASSERT_EQ(answer.status, 200);
    // Parsed by Prometheus' own parser and linted by its conventions.
    RunResult check = RunWithArgs(promtool, dir.path(), {"check", "metrics"}, answer.body);
    EXPECT_EQ(check.exit.status, 0) << check.output << check.errors;
    EXPECT_EQ(check.output + check.errors, "");
  }
}

// The value of `query` at Prometheus, or empty while it has none.
std::string QueryPrometheus(int port, const std::string& query) {
  HttpAnswer answer = HttpGet(port, "/api/v1/query?query=" + query);
  if (answer.status != 200) return {};
  nlohmann::json result = nlohmann::json::parse(answer.body, nullptr, false);
  if (result.is_discarded() || result["data"]["result"].empty()) return {};
  return result["data"]["result"][0]["value"][1].get<std::string>();
}

// The type Prometheus recorded for the metric family `family` of its
// targets, or empty while it has none.
std::string MetadataType(int port, const std::string& family) {
  HttpAnswer answer = HttpGet(port, "/api/v1/targets/metadata?metric=" + family);
  if (answer.status != 200) return {};
  nlohmann::json result = nlohmann::json::parse(answer.body, nullptr, false);
  if (result.is_discarded() || !result["data"].is_array() || result["data"].empty()) return {};
  return result["data"][0]["type"].get<std::string>();
}

TEST(ExporterPrometheusTest, RecordsLiveAndSilentDevices) {
  const char* prometheus = "/usr/bin/prometheus";
  if (access(prometheus, X_OK) != 0)
    GTEST_SKIP() << "Prometheus is not installed (" << prometheus << ")";
  TempDir dir;
  Simulator sim(dir, 2, {"--silent-every", "2"});
  Exporter exporter(dir);
  int port = FreeTcpPort();
  // The usual prober relabelling: the target becomes the probe's parameter
  // and the instance label, and the exporter is the address scraped.
  dir.Write("prometheus.yml",
            "global:\n"
            "  scrape_interval: 1s\n"
            "  scrape_timeout: 1s\n"
            "scrape_configs:\n"
            "  - job_name: ombrel\n"
            "    metrics_path: /probe\n"
            "    static_configs:\n"
            "      - targets: [" +
                sim.names()[0] + ", " + sim.names()[1] +
                "]\n"
                "    relabel_configs:\n"
                "      - source_labels: [__address__]\n"
                "        target_label: __param_target\n"
                "      - source_labels: [__param_target]\n"
                "        target_label: instance\n"
                "      - target_label: __address__\n"
                "        replacement: 127.0.0.1:" +
                std::to_string(exporter.port()) +
                "\n"
                // A series of 4 exchanges a scrape, and the exporter's own page.
                "  - job_name: ombrel_count\n"
                "    metrics_path: /probe\n"
                "    params:\n"
                "      count: [4]\n"
                "      target: [" +
                sim.names()[0] +
                "]\n"
                "    static_configs:\n"
                "      - targets: [127.0.0.1:" +
                std::to_string(exporter.port()) +
                "]\n"
                "  - job_name: ombrel_exporter\n"
                "    static_configs:\n"
                "      - targets: [127.0.0.1:" +
                std::to_string(exporter.port()) + "]\n");
  ChildProcess server(
      prometheus, dir.path(),
      {"--config.file=" + dir.path() + "/prometheus.yml",
       "--storage.tsdb.path=" + dir.path() + "/data",
       "--web.listen-address=127.0.0.1:" + std::to_string(port), "--log.level=warn"});
  std::string live, silent;
  Clock::time_point deadline = Clock::now() + seconds(60);
  while (Clock::now() < deadline && (live.empty() || silent.empty())) {
    std::this_thread::sleep_for(milliseconds(500));
    live =
        QueryPrometheus(port, "ombrel_probe_success%7Binstance%3D%22" + sim.names()[0] + "%22%7D");
    silent =
        QueryPrometheus(port, "ombrel_probe_success%7Binstance%3D%22" + sim.names()[1] + "%22%7D");
  }
  EXPECT_EQ(live, "1");
  EXPECT_EQ(silent, "0");
  std::string answered, counterType;
  while (Clock::now() < deadline && (answered.empty() || counterType.empty())) {
    std::this_thread::sleep_for(milliseconds(500));
    answered = QueryPrometheus(port, "ombrel_probe_answered%7Bjob%3D%22ombrel_count%22%7D");
    counterType = MetadataType(port, "ombrel_exporter_probes");
  }
  EXPECT_EQ(answered, "4");
  // Prometheus asked for OpenMetrics and read it: the counter's family is
  // named without "_total", which the Prometheus text format cannot say.
  EXPECT_EQ(counterType, "counter");
  EXPECT_EQ(MetadataType(port, "ombrel_exporter_build"), "info");
  kill(server.pid(), SIGTERM);
  server.Wait(seconds(10));
}

// Bounds: what one client does never makes another client's probe of a
// healthy device fail, and holds no connection past its use.

constexpr char kDayHeader[] = "X-Prometheus-Scrape-Timeout-Seconds: 86400\r\n";

/// The exporter's own /metrics, or "" when it did not answer.
std::string OwnMetrics(const Exporter& exporter) { return exporter.Get("/metrics").body; }

/// Asks for /metrics again until `holds` is true of its text; false when
/// that does not happen within `limit`.
bool WaitForMetrics(const Exporter& exporter, const std::function<bool(const std::string&)>& holds,
                    milliseconds limit = seconds(30)) {
  Clock::time_point deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (holds(OwnMetrics(exporter))) return true;
    std::this_thread::sleep_for(milliseconds(20));  // pacing, not a wait for a time
  }
  return false;
}

double Number(const std::string& metrics, const std::string& name) {
  return std::atof(Sample(metrics, name).c_str());
}

/// Waits until /metrics reads `value` for `name`.
bool WaitForMetric(const Exporter& exporter, const std::string& name, double value) {
  return WaitForMetrics(exporter, [&](const std::string& text) {
    return !Sample(text, name).empty() && Number(text, name) == value;
  });
}

/// TCP sockets on local `port` in state CLOSE-WAIT (their client gone, the
/// server not yet closed), from /proc/net/tcp.
int CloseWaitSockets(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  int count = 0;
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (local.size() > 5 && local.substr(local.size() - 5) == wanted && state == "08") ++count;
  }
  return count;
}

/// Waits until the server closes `fd` (its end read, or the connection
/// reset); false when it is still open after `limit`.
bool ClosedByServer(int fd, milliseconds limit = seconds(20)) {
  Clock::time_point deadline = Clock::now() + limit;
  char buffer[4096];
  while (Clock::now() < deadline) {
    pollfd wait{fd, POLLIN, 0};
    if (poll(&wait, 1, MillisecondsLeft(deadline)) <= 0) continue;
    if (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0) return true;
  }
  return false;
}

/// Room in this process for the sockets of a test that holds thousands.
void RaiseOpenFileLimit() {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
}

/// The soft limit on open files of process `pid`, from /proc/PID/limits; -1 when unread.
double OpenFilesSoftLimit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  const std::string key = "Max open files";
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + key.size());
  return -1;
}

// The standard process metrics are the exporter's own, as /proc tells them.
TEST(ExporterTest, ProcessMetricsAreTheExportersOwn) {
  TempDir dir;
  double startedAfter = static_cast<double>(std::time(nullptr)) - 2;  // btime is to the second
  Exporter exporter(dir);
  std::string text = OwnMetrics(exporter);
  double startedBefore = static_cast<double>(std::time(nullptr)) + 1;
  pid_t pid = exporter.process().pid();
  double softLimit = OpenFilesSoftLimit(pid);
  ASSERT_GT(softLimit, 0) << "no /proc/" << pid << "/limits";
  EXPECT_EQ(Number(text, "process_max_fds"), softLimit) << text;
  int open = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    (void)entry;
    ++open;
  }
  EXPECT_NEAR(Number(text, "process_open_fds"), open, 2);  // this scrape's connection, or not
  double start = Number(text, "process_start_time_seconds");
  EXPECT_GE(start, startedAfter);
  EXPECT_LE(start, startedBefore);
  // qemu's user mode makes up the /proc/self/stat its program reads, with
  // no memory sizes in it; those of the emulator itself are not the program's.
  if (ProgramLauncher().empty()) {
    double rss = Number(text, "process_resident_memory_bytes");
    double kibRss = static_cast<double>(ProcField(pid, "status", "VmRSS"));
    EXPECT_GT(rss, kibRss * 1024 / 2);
    EXPECT_LT(rss, kibRss * 1024 * 2);
    EXPECT_NEAR(Number(text, "process_virtual_memory_bytes"),
                static_cast<double>(ProcField(pid, "status", "VmSize")) * 1024,
                64.0 * 1024 * 1024);
  }
  EXPECT_GE(Number(text, "process_cpu_seconds_total"), 0);
  EXPECT_NE(text.find("# TYPE process_cpu_seconds_total counter\n"), std::string::npos);
}

TEST(ExporterBoundsTest, AbandonedProbesAreDroppedAndTheirConnectionsFreed) {
  constexpr int kAbandoned = 3000;
  RaiseOpenFileLimit();
  TempDir dir;
  FakeDevice slow(Silent(), FreeUdpPort());
  FakeDevice other(FakeDevice::Answering("up"), FreeUdpPort());
  dir.Write("devlist.txt", Record("slow", slow) + Record("other", other));
  Exporter exporter(dir);
  const std::string request = std::string("GET /probe?target=slow&command=RXR HTTP/1.1\r\n") +
                              "Host: 127.0.0.1\r\n" + kDayHeader + "\r\n";
  int sent = 0;
  for (int i = 0; i < kAbandoned; ++i) {
    int fd = ConnectFrom("127.0.0.1", exporter.port());
    if (fd < 0) continue;  // a connection refused is the exporter's right
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size()))
      ++sent;
    close(fd);
  }
  ASSERT_GT(sent, kAbandoned / 2);
  // Everyone else is served at once, not after the abandoned probes' day.
  HttpAnswer metrics = exporter.Get("/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(Sample(exporter.Get("/probe?target=other").body, kSuccess), "1");
  // Every abandoned connection is freed, and the probes that waited for
  // their turn are dropped unsent: once the one gone out ends, none waits.
  EXPECT_TRUE(WaitForMetric(exporter, "ombrel_exporter_connections_open", 1));  // this one's own
  EXPECT_EQ(CloseWaitSockets(exporter.port()), 0);
  EXPECT_TRUE(WaitForMetric(exporter, "ombrel_exporter_probes_waiting", 0));
  std::string after = OwnMetrics(exporter);
  EXPECT_GE(Number(after, "ombrel_exporter_probes_refused_total{reason=\"client_gone\"}"), 1)
      << after;
  EXPECT_LE(slow.frames().size(), 1u);
}

// A device that answers each frame after `delayMs`, as a healthy one on a slow link.
FakeDevice::Handler AnsweringAfter(int delayMs) {
  return [delayMs](FakeDevice& device, std::string_view datagram, int) {
    FrameView frame;
    if (ParseFrame(datagram, &frame) != FrameStatus::kGood) return;
    std::this_thread::sleep_for(milliseconds(delayMs));
    device.Send(BuildReply(frame.letter, "up"));
  };
}

TEST(ExporterBoundsTest, HeldProbesOfOneClientLeaveAnothersProbeItsTurn) {
  constexpr int kHeld = 300;
  RaiseOpenFileLimit();
  struct Case {
    const char* what;
    std::vector<std::string> args;
  } cases[] = {
      {"the default bound on a client's queue", {}},
      {"a bound that lets every held probe wait", {"--probe.client-queue", "1000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    FakeDevice device(AnsweringAfter(200), FreeUdpPort());
    dir.Write("devlist.txt", Record("dev", device));
    Exporter exporter(dir, c.args);
    const std::string request = std::string("GET /probe?target=dev HTTP/1.1\r\nHost: x\r\n") +
                                kDayHeader + "\r\n";
    std::vector<int> held;
    for (int i = 0; i < kHeld; ++i) {
      int fd = ConnectFrom("127.0.0.1", exporter.port());
      ASSERT_GE(fd, 0);
      ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(request.size()));
      held.push_back(fd);
    }
    // Every held probe taken in: waiting, refused or done.
    EXPECT_TRUE(WaitForMetrics(exporter, [](const std::string& text) {
      return Number(text, "ombrel_exporter_probes_waiting") +
                 Number(text, "ombrel_exporter_probes_refused_total{reason=\"client_queue\"}") +
                 Number(text, "ombrel_exporter_probes_total{outcome=\"success\"}") >=
             kHeld;
    }));
    HttpAnswer mine = HttpGet(exporter.port(), "/probe?target=dev",
                              "X-Prometheus-Scrape-Timeout-Seconds: 5\r\n", "GET", "127.0.0.3",
                              seconds(5));
    EXPECT_EQ(Sample(mine.body, kSuccess), "1") << mine.status << " " << mine.body;
    for (int fd : held) close(fd);
  }
}

// A series a scrape of 30 s holds open for 29 s takes one turn an exchange:
// another address's 10 s probe of the same healthy device goes between
// two of them, answered at once, and the series is dropped once its client goes.
TEST(ExporterBoundsTest, ASeriesLeavesAnotherAddresssProbeItsTurn) {
  TempDir dir;
  FakeDevice device(FakeDevice::Answering("up"), FreeUdpPort());
  dir.Write("devlist.txt", Record("dev", device));
  Exporter exporter(dir);
  const std::string series =
      "GET /probe?target=dev&count=100&interval_ms=290 HTTP/1.1\r\nHost: x\r\n"
      "X-Prometheus-Scrape-Timeout-Seconds: 30\r\n\r\n";
  int fd = ConnectFrom("127.0.0.1", exporter.port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(send(fd, series.data(), series.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(series.size()));
  ASSERT_TRUE(device.WaitHandled(1, seconds(10)));  // the series has begun
  HttpAnswer mine =
      HttpGet(exporter.port(), "/probe?target=dev", "X-Prometheus-Scrape-Timeout-Seconds: 10\r\n",
              "GET", "127.0.0.3", seconds(10));
  EXPECT_EQ(Sample(mine.body, kSuccess), "1") << mine.status << " " << mine.body;
  EXPECT_LT(Seconds(mine.body), 9.5) << mine.body;
  pollfd wait{fd, POLLIN, 0};
  EXPECT_EQ(poll(&wait, 1, 0), 0) << "the series was answered before its time";
  close(fd);
  EXPECT_TRUE(
      WaitForMetric(exporter, "ombrel_exporter_probes_refused_total{reason=\"client_gone\"}", 1));
  // Nothing of it waits for a turn any more, and at most the exchange out
  // when its client went was still sent.
  EXPECT_TRUE(WaitForMetric(exporter, "ombrel_exporter_probes_waiting", 0));
  std::size_t sent = device.frames().size();
  EXPECT_LT(sent, 10u);
  EXPECT_EQ(Sample(exporter.Get("/probe?target=dev").body, kSuccess), "1");
  EXPECT_TRUE(device.WaitHandled(static_cast<int>(sent) + 1, seconds(10)));
  EXPECT_LE(device.frames().size(), sent + 2);
}

/// Connections from several loopback addresses that send nothing, each
/// opened again as soon as the server closes it, on a thread of their own.
class IdleFlood {
 public:
  IdleFlood(int port, int count, int firstAddress, int addresses) : port_(port) {
    for (int i = 0; i < count; ++i)
      fds_.push_back({Open("127.0.0." + std::to_string(firstAddress + i % addresses)),
                      "127.0.0." + std::to_string(firstAddress + i % addresses)});
    thread_ = std::thread([this] { Serve(); });
  }
  ~IdleFlood() {
    stop_ = true;
    thread_.join();
    for (auto& [fd, from] : fds_)
      if (fd >= 0) close(fd);
  }
  /// Connections opened again after the server closed them.
  int reopened() const { return reopened_; }

 private:
  int Open(const std::string& from) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &source.sin_addr);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0)
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return fd;
  }
  // Bounded: it stops with the test, and after a fixed number of rounds.
  void Serve() {
    std::vector<pollfd> waits;
    for (int round = 0; round < 100000 && !stop_; ++round) {
      waits.clear();
      for (auto& [fd, from] : fds_) waits.push_back({fd, POLLIN | POLLRDHUP, 0});
      if (poll(waits.data(), waits.size(), 100) <= 0) continue;
      for (std::size_t i = 0; i < waits.size(); ++i) {
        if (waits[i].revents == 0) continue;
        close(fds_[i].first);
        fds_[i].first = Open(fds_[i].second);
        ++reopened_;
      }
    }
  }
  int port_;
  std::vector<std::pair<int, std::string>> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reopened_{0};
  std::thread thread_;
};

TEST(ExporterBoundsTest, IdleConnectionsLeaveRoomForProbes) {
  constexpr int kIdle = 2100;
  RaiseOpenFileLimit();
  TempDir dir;
  FakeDevice device(FakeDevice::Answering("up"), FreeUdpPort());
  dir.Write("devlist.txt", Record("dev", device));
  Exporter exporter(dir);
  IdleFlood flood(exporter.port(), kIdle, 10, 11);
  EXPECT_TRUE(WaitForMetrics(exporter, [](const std::string& text) {
    return Number(text, "ombrel_exporter_connections_open") >= kIdle;
  }));
  int succeeded = 0;
  for (int i = 0; i < 6; ++i) {
    // As Prometheus asks: a 5 s scrape timeout, and no answer waited for past it.
    HttpAnswer probe = HttpGet(exporter.port(), "/probe?target=dev",
                               "X-Prometheus-Scrape-Timeout-Seconds: 5\r\n", "GET", "127.0.0.1",
                               seconds(5));
    if (Sample(probe.body, kSuccess) == "1") ++succeeded;
  }
  EXPECT_EQ(succeeded, 6);
  // The silent ones are cut, and come back: the probes met both.
  EXPECT_TRUE(WaitForMetrics(exporter, [](const std::string& text) {
    return Number(text, "ombrel_exporter_connections_cut_total{reason=\"no_request\"}") >= kIdle;
  }));
  EXPECT_EQ(Sample(exporter.Get("/probe?target=dev", "X-Prometheus-Scrape-Timeout-Seconds: 5\r\n")
                       .body,
                   kSuccess),
            "1");
}

TEST(ExporterBoundsTest, WhenEveryPlaceIsTakenTheOldestIdleConnectionMakesRoom) {
  constexpr int kPlaces = 32;
  TempDir dir;
  FakeDevice device(FakeDevice::Answering("up"), FreeUdpPort());
  HeldReplies replies;
  FakeDevice held(replies.Answering("late"), FreeUdpPort());
  dir.Write("devlist.txt", Record("dev", device) + Record("held", held));
  Exporter exporter(dir, {"--web.max-connections", std::to_string(kPlaces),
                          "--web.first-request-timeout", "600", "--web.request-timeout", "600"});
  // A probe that waits holds its place: it is being served, not idle.
  HttpAnswer waited;
  std::thread waiting([&] { waited = exporter.Get("/probe?target=held"); });
  EXPECT_TRUE(WaitForMetric(exporter, "ombrel_exporter_probes_waiting", 1));
  // Every place taken: the probe's, and idle ones opened one after another,
  // each seen open before the next (a look at /metrics takes a place too).
  std::vector<int> idle;
  for (int i = 0; i < kPlaces - 1 && !HasFailure(); ++i) {
    idle.push_back(ConnectFrom("127.0.0.5", exporter.port()));
    EXPECT_GE(idle.back(), 0);
    if (i + 2 == kPlaces) break;  // the last place: the next look needs an eviction
    EXPECT_TRUE(WaitForMetrics(exporter, [i](const std::string& text) {
      return Number(text, "ombrel_exporter_connections_open") >= i + 3;
    }));
  }
  EXPECT_EQ(Sample(exporter.Get("/probe?target=dev").body, kSuccess), "1");
  std::string metrics = OwnMetrics(exporter);
  EXPECT_GE(Number(metrics, "ombrel_exporter_connections_cut_total{reason=\"evicted\"}"), 1);
  EXPECT_EQ(Sample(metrics, "ombrel_exporter_connections_open"), std::to_string(kPlaces));
  if (!idle.empty()) {
    EXPECT_TRUE(ClosedByServer(idle.front()));  // the oldest went first
  }
  replies.Release();
  waiting.join();
  EXPECT_EQ(Sample(waited.body, kSuccess), "1");  // the one being served never went
  for (int fd : idle) close(fd);
}

TEST(ExporterBoundsTest, ConnectionsBoundedPerAddressAndSilentOnesCut) {
  TempDir dir;
  FakeDevice device(FakeDevice::Answering("up"), FreeUdpPort());
  dir.Write("devlist.txt", Record("dev", device));
  Exporter exporter(dir, {"--web.max-connections-per-address", "3", "--web.first-request-timeout",
                          "1", "--web.request-timeout", "600"});
  int silent = ConnectFrom("127.0.0.6", exporter.port());
  int begun = ConnectFrom("127.0.0.6", exporter.port());
  int other = ConnectFrom("127.0.0.6", exporter.port());
  ASSERT_GE(silent, 0);
  ASSERT_GE(begun, 0);
  ASSERT_GE(other, 0);
  const std::string line = "GET /probe?target=dev HTTP/1.1\r\n";
  ASSERT_EQ(send(begun, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
  ASSERT_EQ(send(other, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
  ASSERT_TRUE(WaitForMetric(exporter, "ombrel_exporter_connections_open", 4));
  // The address's share is taken: a fourth is refused, another address served.
  int fourth = ConnectFrom("127.0.0.6", exporter.port());
  EXPECT_TRUE(fourth < 0 || ClosedByServer(fourth));
  if (fourth >= 0) close(fourth);
  EXPECT_EQ(Sample(exporter.Get("/probe?target=dev").body, kSuccess), "1");
  // The one that sent nothing is cut early; those that began their request are not.
  EXPECT_TRUE(ClosedByServer(silent));
  std::string metrics = OwnMetrics(exporter);
  EXPECT_EQ(Sample(metrics, "ombrel_exporter_connections_refused_total{reason=\"address_limit\"}"),
            "1");
  EXPECT_EQ(Sample(metrics, "ombrel_exporter_connections_cut_total{reason=\"no_request\"}"), "1");
  const std::string rest = "Host: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(send(begun, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
  std::string answer;
  char buffer[4096];
  for (Clock::time_point deadline = Clock::now() + seconds(20); Clock::now() < deadline;) {
    pollfd wait{begun, POLLIN, 0};
    if (poll(&wait, 1, MillisecondsLeft(deadline)) <= 0) continue;
    ssize_t size = recv(begun, buffer, sizeof buffer, 0);
    if (size <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(size));
  }
  EXPECT_NE(answer.find("\nombrel_probe_success 1\n"), std::string::npos) << answer;
  for (int fd : {silent, begun, other}) close(fd);
}

// --probe.max-timeout reaches the probes; the wait it leaves is exact in ProbeHandlerTest.
TEST(ExporterBoundsTest, ScrapeTimeoutCappedAtTheLongestAllowed) {
  TempDir dir;
  FakeDevice device(Silent(), FreeUdpPort());
  dir.Write("devlist.txt", Record("dev", device));
  Exporter exporter(dir, {"--probe.max-timeout", "2"});
  HttpAnswer answer = exporter.Get("/probe?target=dev", kDayHeader);
  EXPECT_EQ(Sample(answer.body, kSuccess), "0");
  EXPECT_EQ(Sample(OwnMetrics(exporter), "ombrel_exporter_probe_timeouts_capped_total"), "1");
}

/// The system calls that wait (for descriptors, a time, a futex or a
/// signal) in an `strace -c` summary, counted.
int WaitCalls(const std::string& summary) {
  static const std::set<std::string> kWaits = {
      "epoll_wait", "epoll_pwait", "epoll_pwait2", "poll",          "ppoll",
      "select",     "pselect6",    "nanosleep",    "clock_nanosleep", "futex",
      "rt_sigtimedwait"};
  std::istringstream lines(summary);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; fields >> word;) words.push_back(word);
    // "% time seconds usecs/call calls [errors] syscall"
    if (words.size() >= 5 && kWaits.count(words.back()) != 0) count += std::atoi(words[3].c_str());
  }
  return count;
}

TEST(ExporterBoundsTest, AWaitingProbeCostsNoPolling) {
  const char* strace = "/usr/bin/strace";
  if (access(strace, X_OK) != 0) GTEST_SKIP() << "strace is not installed (" << strace << ")";
  if (!ProgramLauncher().empty())
    GTEST_SKIP() << "strace cannot follow a program run under " << ProgramLauncher();
  TempDir dir;
  FakeDevice device(Silent(), FreeUdpPort());
  dir.Write("devlist.txt", Record("dev", device));
  std::string summary = dir.path() + "/strace.txt";
  ChildProcess traced(strace, dir.path(),
                      {"-f", "-c", "-o", summary, ExporterPath(), "--web.listen-address",
                       "127.0.0.1:0"});
  ASSERT_TRUE(traced.ReadUntil("\n", kStartLimit));
  int port = std::stoi(traced.output().substr(traced.output().rfind(':') + 1));
  // One probe of a silent device: 4 s of waiting for its reply.
  HttpAnswer answer = HttpGet(port, "/probe?target=dev", "X-Prometheus-Scrape-Timeout-Seconds: 5\r\n");
  EXPECT_EQ(Sample(answer.body, kSuccess), "0");
  EXPECT_GE(Seconds(answer.body), 4.0);
  // The exporter is strace's child: stopped itself, so that strace writes its summary.
  std::ifstream children("/proc/" + std::to_string(traced.pid()) + "/task/" +
                         std::to_string(traced.pid()) + "/children");
  pid_t exporter = 0;
  ASSERT_TRUE(children >> exporter);
  kill(exporter, SIGTERM);
  ExitResult exit = traced.Wait(seconds(20));
  ASSERT_TRUE(exit.exited);
  std::ifstream in(summary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(text.empty());
  // Start, one probe of 4 s and the stop: a few dozen waits in all threads.
  EXPECT_LE(WaitCalls(text), 36) << text;
  EXPECT_GT(WaitCalls(text), 0) << text;  // the summary was read
}

}  // namespace

// The exporter lets a reply port go once no probe has used it for
// --probe.port-idle, so that check_ombrel (which waits for a port in use)
// gets it, each program going on from the letters the other left; kept
// (0), the port stays the exporter's, and the check says who holds it.
TEST(ExporterTest, AnIdleReplyPortIsLetGoForTheHostsOtherPrograms) {
  struct Case {
    const char* idle;     // --probe.port-idle
    const char* timeout;  // the check's -t
    int status;           // the check's exit status
    bool answered;        // else it names the port's holder
    const char* letters;  // of the probe, the check and the probe after it
  } cases[] = {
      {"1", "30", 0, true, "abc"},
      {"0", "1", 3, false, "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.idle);
    TempDir dir;
    FakeDevice device(FakeDevice::Answering("up"), FreeUdpPort());
    dir.Write("devlist.txt", Record("lab-3", device));
    Exporter exporter(dir, {"--probe.port-idle", c.idle});
    EXPECT_EQ(Sample(exporter.Get("/probe?target=lab-3").body, kSuccess), "1");
    RunResult check = RunWithArgs(CHECK_OMBREL_PATH, dir.path(),
                                  {"-f", "devlist.txt", "-H", "lab-3", "-t", c.timeout});
    EXPECT_EQ(check.exit.status, c.status) << check.output;
    std::string port = std::to_string(device.wport());
    std::string held = "OMBREL UNKNOWN - reply port " + port +
                       " (WPORT of 'lab-3') is held by ombrel-exporter, pid " +
                       std::to_string(exporter.process().pid()) + "\n";
    if (c.answered)
      EXPECT_EQ(check.output.rfind("OMBREL OK - lab-3 answered \"up\"", 0), 0u) << check.output;
    else
      EXPECT_EQ(check.output, held);
    EXPECT_EQ(Sample(exporter.Get("/probe?target=lab-3").body, kSuccess), "1") << "taken again";
    std::string letters;
    for (const std::string& frame : device.frames()) letters += frame[1];
    EXPECT_EQ(letters, c.letters);
  }
}
