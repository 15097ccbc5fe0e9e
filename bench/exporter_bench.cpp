#include "exporter_bench.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "bench_process.h"

namespace {

using Clock = std::chrono::steady_clock;

// A field of /proc/PID/status, in its own unit (kB for memory).
long StatusField(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

// User and system CPU seconds the process has used, from /proc/PID/stat.
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::size_t at = text.rfind(')');  // the command name may hold spaces
  if (at == std::string::npos) return 0;
  std::istringstream fields(text.substr(at + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state to cmajflt
  double user = 0, system = 0;
  fields >> user >> system;
  return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Client {
  int fd = -1;
  std::string request;
  std::size_t sent = 0;
  std::string answer;
};

void Connect(Client* client, int port) {
  client->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (client->fd < 0) Die("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(client->fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS)
    Die("connect");
}

// Moves the client on as its socket allows; false once it is done.
bool Step(Client* client, short events) {
  if ((events & POLLOUT) && client->sent < client->request.size()) {
    ssize_t n = send(client->fd, client->request.data() + client->sent,
                     client->request.size() - client->sent, MSG_NOSIGNAL);
    if (n > 0) client->sent += static_cast<std::size_t>(n);
  }
  if (!(events & (POLLIN | POLLHUP | POLLERR))) return true;
  char buffer[4096];
  ssize_t n = recv(client->fd, buffer, sizeof buffer, 0);
  if (n > 0) {
    client->answer.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  if (n < 0 && errno == EAGAIN) return true;
  close(client->fd);
  client->fd = -1;
  return false;
}

struct Round {
  double seconds = 0;
  int succeeded = 0;
  long peakThreads = 0;
};

// Every probe at once, each on its own connection; the exporter's threads
// sampled while they wait.
Round ProbeAll(int probes, int port, pid_t exporter) {
  std::vector<Client> clients(static_cast<std::size_t>(probes));
  for (int i = 0; i < probes; ++i) {
    clients[i].request =
        "GET /probe?target=sim-" + std::to_string(i + 1) + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    Connect(&clients[i], port);
  }
  Round round;
  Clock::time_point start = Clock::now();
  Clock::time_point limit = start + std::chrono::seconds(60);
  std::vector<pollfd> waits;
  for (int open = probes; open > 0 && Clock::now() < limit;) {
    waits.clear();
    for (Client& client : clients)
      if (client.fd >= 0)
        waits.push_back(
            {client.fd,
             static_cast<short>(POLLIN | (client.sent < client.request.size() ? POLLOUT : 0)), 0});
    if (poll(waits.data(), waits.size(), 100) < 0 && errno != EINTR) Die("poll");
    round.peakThreads = std::max(round.peakThreads, StatusField(exporter, "Threads"));
    std::size_t w = 0;
    for (Client& client : clients) {
      if (client.fd < 0) continue;
      if (!Step(&client, waits[w++].revents)) --open;
    }
  }
  round.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (Client& client : clients) {
    if (client.fd >= 0) close(client.fd);
    if (client.answer.find("\nombrel_probe_success 1\n") != std::string::npos) ++round.succeeded;
  }
  return round;
}

// Room for the clients' sockets beside the benchmark's own.
void RaiseFileLimit(int needed) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) Die("getrlimit");
  rlim_t wanted = static_cast<rlim_t>(needed) + 64;
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) Die("setrlimit");
}

}  // namespace

bool RunExporterFigures(const ExporterPlan& plan, const std::string& exporter,
                        const std::string& dir) {
  RaiseFileLimit(plan.probes);
  std::string devlist = dir + "/exporter-devlist.txt";
  // Names sim-1 to sim-N without padding, as the probes ask for them.
  Simulator sim = StartSimulator({"--devices", std::to_string(plan.probes), "--delay",
                                  std::to_string(plan.delayMs), "--devlist", devlist});
  {
    std::ifstream in(devlist);
    std::ofstream out(devlist + ".named");
    std::string name, address, rport, wport;
    for (int i = 1; in >> name >> address >> rport >> wport; ++i)
      out << "sim-" << i << ' ' << address << ' ' << rport << ' ' << wport << '\n';
  }
  std::string greeting;
  pid_t pid = StartGreeting(
      {exporter, "--devlist", devlist + ".named", "--web.listen-address", "127.0.0.1:0"},
      &greeting);
  int port = std::atoi(greeting.c_str() + greeting.rfind(':') + 1);
  long idleKiB = StatusField(pid, "VmRSS");
  std::printf("exporter:           %d probes at once, one device each, replies after %d ms\n",
              plan.probes, plan.delayMs);
  bool ok = true;
  for (int r = 0; r < plan.rounds; ++r) {
    double cpuBefore = CpuSeconds(pid);
    Round round = ProbeAll(plan.probes, port, pid);
    double cpu = CpuSeconds(pid) - cpuBefore;
    ok = ok && round.succeeded == plan.probes;
    std::printf(
        "  round %d:          %.2f s wall, %d succeeded, %.2f s CPU, peak RSS %ld KiB (idle %ld), "
        "%ld threads\n",
        r + 1, round.seconds, round.succeeded, cpu, StatusField(pid, "VmHWM"), idleKiB,
        round.peakThreads);
  }
  std::printf("  RSS after:        %ld KiB\n", StatusField(pid, "VmRSS"));
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  StopSimulator(sim);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "ombrel-bench: ombrel-exporter did not exit cleanly on SIGTERM\n");
    return false;
  }
  if (!ok) std::fprintf(stderr, "ombrel-bench: some probes of the exporter failed\n");
  return ok;
}
