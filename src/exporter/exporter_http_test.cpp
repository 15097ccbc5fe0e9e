// The real exporter's HTTP front on loopback against hostile requests and
// credentials: smuggled lengths, a flood of wrong passwords from one
// address beside a right one from another, and a stop signal while a
// costly hash is being checked.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "exporter_process.h"
#include "tls_material.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// What came back on one connection: every byte, and whether the server closed it.
struct Exchanged {
  std::string bytes;
  bool closed = false;
  int status() const { return bytes.rfind("HTTP/1.", 0) == 0 ? std::atoi(bytes.c_str() + 9) : 0; }
};

// Sends `request` whole from loopback address `from` to 127.0.0.1:`port`,
// then reads until the server closes or `limit` has passed.
Exchanged Exchange(const char* from, int port, const std::string& request,
                   milliseconds limit = seconds(20)) {
  Exchanged got;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return got;
  sockaddr_in source{}, server{};
  source.sin_family = server.sin_family = AF_INET;
  inet_pton(AF_INET, from, &source.sin_addr);
  server.sin_port = htons(static_cast<uint16_t>(port));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool sent = bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0 &&
              connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0 &&
              send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                  static_cast<ssize_t>(request.size());
  for (Clock::time_point end = Clock::now() + limit; sent && !got.closed && Clock::now() < end;) {
    pollfd wait{fd, POLLIN, 0};
    if (poll(&wait, 1, 100) <= 0) continue;
    char buffer[4096];
    ssize_t size = recv(fd, buffer, sizeof buffer, 0);
    if (size > 0) got.bytes.append(buffer, static_cast<std::size_t>(size));
    got.closed = size <= 0;
  }
  close(fd);
  return got;
}

// "Basic " and the base64 of `text`, three bytes to four letters.
std::string Basic(const std::string& text) {
  static const char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out = "Basic ";
  for (std::size_t i = 0; i < text.size(); i += 3) {
    std::string group = text.substr(i, 3);
    unsigned bits = 0;
    for (std::size_t k = 0; k < 3; ++k)
      bits = bits << 8 | (k < group.size() ? static_cast<unsigned char>(group[k]) : 0u);
    for (std::size_t k = 0; k < 4; ++k)
      out += k <= group.size() ? kLetters[(bits >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

std::string MetricsAs(const std::string& credentials) {
  return "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\nAuthorization: " + Basic(credentials) +
         "\r\n\r\n";
}

TEST(ExporterHttpTest, TwoContentLengthsAreRefusedAndTheConnectionClosed) {
  TempDir dir;
  dir.Write("devlist.txt", "");
  ExporterProcess exporter(dir);
  const std::string start = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string next =
      "GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* name;
    std::string headers;
    int status;
  } cases[] = {
      {"0 then 5", "Content-Length: 0\r\nContent-Length: 5\r\n", 400},
      {"5 then 0", "Content-Length: 5\r\ncontent-length: 0\r\n", 400},
      {"the same twice", "Content-Length: 0\r\nContent-Length: 0\r\n", 400},
      {"not a number", "Content-Length: five\r\n", 400},
      {"a sign", "Content-Length: +0\r\n", 400},
      {"a list", "Content-Length: 0, 0\r\n", 400},
      {"a body", "Content-Length: 5\r\n", 413},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // What follows the head would be a request of its own to a server that
    // believed the wrong length: it must never be answered.
    Exchanged got = Exchange("127.0.0.1", exporter.port(), start + test.headers + "\r\n" + next);
    EXPECT_EQ(got.status(), test.status) << got.bytes;
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(got.bytes.find("HTTP/1.1 404"), std::string::npos) << got.bytes;
    EXPECT_EQ(got.bytes.find("HTTP/1.1 405"), std::string::npos) << got.bytes;
  }
  // One length of zeros is no body: served, and the connection kept for the next.
  Exchanged zeros =
      Exchange("127.0.0.1", exporter.port(), start + "Content-Length: 00\r\n\r\n" + next);
  EXPECT_EQ(zeros.status(), 200);
  EXPECT_TRUE(zeros.closed);
  EXPECT_NE(zeros.bytes.find("HTTP/1.1 404"), std::string::npos) << zeros.bytes;
}

// The exporter with alice's hash as its only user, plain HTTP.
std::unique_ptr<ExporterProcess> WithAlice(const TempDir& dir, const std::string& hash,
                                           std::vector<std::string> args = {}) {
  dir.Write("devlist.txt", "");
  dir.Write("web.yml", "basic_auth_users:\n  alice: " + hash + "\n");
  args.insert(args.begin(), {"--web.config.file", "web.yml"});
  return std::make_unique<ExporterProcess>(dir, args);
}

TEST(ExporterHttpTest, AFloodFromOneAddressLeavesARightPasswordFromAnotherIn) {
  TempDir dir;
  std::string hash = BcryptHash("right", 10);
  ASSERT_FALSE(hash.empty());
  std::unique_ptr<ExporterProcess> exporter = WithAlice(dir, hash);
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0}, busy{0}, other{0}, sent{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < 32; ++t)
    flood.emplace_back([&, t] {
      for (int i = 0; !stop && i < 100000; ++i) {
        Exchanged got = Exchange("127.0.0.2", exporter->port(),
                                 MetricsAs("alice:guess " + std::to_string(t) + "." +
                                           std::to_string(i)));
        ++sent;
        int status = got.status();
        ++(status == 401 ? refused : status == 503 ? busy : other);
      }
    });
  // Once the flood has filled its address's places, the right password
  // comes from another address, and goes in on its first try.
  for (int i = 0; busy == 0 && i < 30000; ++i) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_GT(busy, 0) << "the flood never filled its places";
  Exchanged right = Exchange("127.0.0.3", exporter->port(), MetricsAs("alice:right"));
  stop = true;
  for (std::thread& thread : flood) thread.join();
  EXPECT_EQ(right.status(), 200) << right.bytes;
  EXPECT_GT(refused, 0);
  EXPECT_EQ(other, 0) << "of " << sent << " flood requests";
}

// The CPU time the process `pid` has used, in clock ticks; -1 when unknown.
long long CpuTicks(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::size_t paren = text.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream fields(text.substr(paren + 2));
  std::string field;
  long long user = -1, system = -1;
  // After the name: state, then fields 4 to 13, then utime and stime.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::atoll(field.c_str());
    if (i == 15) system = std::atoll(field.c_str());
  }
  return user < 0 || system < 0 ? -1 : user + system;
}

TEST(ExporterHttpTest, SigtermEndsItWhileACostlyHashIsChecked) {
  TempDir dir;
  std::string hash = BcryptHash("right", 4);
  ASSERT_FALSE(hash.empty());
  // Cost 31, allowed on purpose: one check would take days.
  std::unique_ptr<ExporterProcess> exporter =
      WithAlice(dir, hash.substr(0, 4) + "31" + hash.substr(6), {"--web.max-bcrypt-cost", "31"});
  pid_t pid = exporter->process().pid();
  long long before = CpuTicks(pid);
  ASSERT_GE(before, 0);
  Exchanged waiting;
  std::thread client(
      [&] { waiting = Exchange("127.0.0.2", exporter->port(), MetricsAs("alice:x")); });
  // The check is under way once the exporter has spent CPU time on it.
  long long ticks = sysconf(_SC_CLK_TCK);
  for (int i = 0; CpuTicks(pid) < before + ticks / 5 && i < 60000; ++i)
    std::this_thread::sleep_for(milliseconds(1));
  ASSERT_GE(CpuTicks(pid), before + ticks / 5) << "the check never began";
  exporter->process().RequestStop(SIGTERM);
  ExitResult exit = exporter->process().Wait(seconds(2));
  client.join();
  EXPECT_TRUE(exit.exited) << "still running 2 s after SIGTERM";
  EXPECT_EQ(exit.status, 0);
  EXPECT_EQ(waiting.status(), 503) << waiting.bytes;
  if (!exit.exited) exporter->process().Kill();
}

}  // namespace
