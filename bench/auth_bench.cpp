#include "auth_bench.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "bench_process.h"

namespace {

using Clock = std::chrono::steady_clock;

// The hash of "bench" at cost 10, made once by the system's crypt.
constexpr char kHash[] = "$2b$10$OwjFacG3hVPZtbOMYlwWMuHJTBL4YYS1h9htIEOK5cPlN2L2w/E0e";
constexpr int kFloodConnections = 96;

// RFC 4648 base64 of `text`, padded.
std::string Base64(const std::string& text) {
  const char* letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int held = 0;
  for (unsigned char byte : text) {
    bits = (bits << 8) | byte;
    for (held += 8; held >= 6; held -= 6) out += letters[(bits >> (held - 6)) & 63];
  }
  if (held > 0) out += letters[(bits << (6 - held)) & 63];
  while (out.size() % 4 != 0) out += '=';
  return out;
}

// One GET /metrics with `credentials` from loopback address `from`: the
// status (0 when none came) and the seconds it took.
std::pair<int, double> Ask(const char* from, int port, const std::string& credentials) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket");
  sockaddr_in source{}, server{};
  source.sin_family = server.sin_family = AF_INET;
  inet_pton(AF_INET, from, &source.sin_addr);
  server.sin_port = htons(static_cast<uint16_t>(port));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string request = "GET /metrics HTTP/1.0\r\nAuthorization: Basic " + Base64(credentials) +
                        "\r\n\r\n";
  Clock::time_point start = Clock::now();
  std::string got;
  if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0 &&
      connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    for (ssize_t size; (size = recv(fd, buffer, sizeof buffer, 0)) > 0;)
      got.append(buffer, static_cast<std::size_t>(size));
  }
  close(fd);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return {got.rfind("HTTP/1.", 0) == 0 ? std::atoi(got.c_str() + 9) : 0, seconds};
}

// The median milliseconds of seven wrong passwords, each new, for `user`.
double WrongMs(int port, const std::string& user) {
  std::vector<double> times;
  for (int i = 0; i < 7; ++i)
    times.push_back(Ask("127.0.0.1", port, user + ":wrong " + std::to_string(i)).second);
  std::sort(times.begin(), times.end());
  return times[times.size() / 2] * 1000;
}

// The right password from 127.0.0.3 while 127.0.0.2 floods; its status.
int RightDuringFlood(int port) {
  std::atomic<bool> stop{false};
  std::atomic<long> asked{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < kFloodConnections; ++t)
    flood.emplace_back([&, t] {
      for (long i = 0; !stop; ++i, ++asked)
        Ask("127.0.0.2", port, "alice:flood " + std::to_string(t) + "." + std::to_string(i));
    });
  while (asked < 1000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::pair<int, double> right = Ask("127.0.0.3", port, "alice:bench");
  stop = true;
  for (std::thread& thread : flood) thread.join();
  std::printf("  a right password from another address, %d connections flooding: %d in %.0f ms\n",
              kFloodConnections, right.first, right.second * 1000);
  return right.first;
}

}  // namespace

bool RunAuthFigures(const std::string& exporter, const std::string& dir) {
  std::ofstream(dir + "/auth-web.yml") << "basic_auth_users:\n  alice: " << kHash << "\n";
  std::ofstream(dir + "/auth-devlist.txt") << "";
  std::string greeting;
  pid_t pid = StartGreeting({exporter, "--devlist", dir + "/auth-devlist.txt",
                             "--web.listen-address", "127.0.0.1:0", "--web.config.file",
                             dir + "/auth-web.yml"},
                            &greeting);
  int port = std::atoi(greeting.c_str() + greeting.rfind(':') + 1);
  std::printf("exporter basic auth, bcrypt cost 10:\n");
  std::printf("  a wrong password: %.1f ms for a listed name, %.1f ms for a name not listed "
              "(medians of 7)\n",
              WrongMs(port, "alice"), WrongMs(port, "mallory"));
  int status = RightDuringFlood(port);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return status == 200;
}
