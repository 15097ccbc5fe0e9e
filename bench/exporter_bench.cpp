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
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "bench_process.h"
#include "http_load.h"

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

// The simulator's list `from` with its devices named sim-1 to sim-N without
// padding, as the probes ask for them, and spare records after them up to
// `size` records in all, written to `to`.
void NameDevices(const std::string& from, const std::string& to, int size) {
  std::ifstream in(from);
  std::ofstream out(to);
  std::string name, address, rport, wport;
  int i = 1;
  for (; in >> name >> address >> rport >> wport; ++i)
    out << "sim-" << i << ' ' << address << ' ' << rport << ' ' << wport << '\n';
  for (; i <= size; ++i) out << "spare-" << i << " 127.0.0.3 " << 10000 + i % 50000 << ' ' << 10000 + i % 50000 << '\n';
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
  Simulator sim = StartSimulator({"--devices", std::to_string(plan.probes), "--delay",
                                  std::to_string(plan.delayMs), "--devlist", devlist});
  NameDevices(devlist, devlist + ".named", plan.probes);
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

namespace {

struct Rate {
  double perSecond = 0;
  double cpuUsPerProbe = 0;
  int succeeded = 0;
  int answered = 0;
};

// `total` probes from `clients` at once against the server `pid` on `port`.
Rate Measure(pid_t pid, int port, int clients, int total,
             const std::function<std::string(int)>& path, const std::string& marker) {
  double before = CpuSeconds(pid);
  LoadResult load = RunHttpLoad(port, clients, total, path, marker);
  double cpu = CpuSeconds(pid) - before;
  Rate rate;
  rate.perSecond = load.seconds > 0 ? load.answered / load.seconds : 0;
  rate.cpuUsPerProbe = 1e6 * cpu / std::max(1, load.answered);
  rate.succeeded = load.succeeded;
  rate.answered = load.answered;
  return rate;
}

void PrintRate(const std::string& what, const Rate& rate, int total) {
  std::printf("  %-32s %8.0f probes/s, %7.1f us CPU per probe, %d of %d succeeded\n",
              what.c_str(), rate.perSecond, rate.cpuUsPerProbe, rate.succeeded, total);
}

void Stop(pid_t pid) {
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

constexpr char kExporterMarker[] = "\nombrel_probe_success 1\n";

// The exporter on the device list `devlist`, after a warm-up that reads the list.
Rate ExporterRate(const std::string& exporter, const std::string& devlist, const RatePlan& plan) {
  std::string greeting;
  pid_t pid = StartGreeting(
      {exporter, "--devlist", devlist, "--web.listen-address", "127.0.0.1:0"}, &greeting);
  int port = std::atoi(greeting.c_str() + greeting.rfind(':') + 1);
  int devices = plan.devices;
  // Spread over the devices: the clients at once seldom ask for the same one.
  auto path = [devices](int i) {
    return "/probe?target=sim-" + std::to_string(1 + (i * 7919) % devices);
  };
  RunHttpLoad(port, plan.clients, plan.clients, path, kExporterMarker);
  Rate rate = Measure(pid, port, plan.clients, plan.probes, path, kExporterMarker);
  Stop(pid);
  return rate;
}

constexpr char kBlackbox[] = "/usr/bin/prometheus-blackbox-exporter";
constexpr char kDnsmasq[] = "/usr/sbin/dnsmasq";

// Asks until one probe succeeds; false after ten seconds.
bool Ready(int port, const std::function<std::string(int)>& path, const std::string& marker) {
  for (int i = 0; i < 100; ++i) {
    if (RunHttpLoad(port, 1, 1, path, marker, 1).succeeded == 1) return true;
    usleep(100000);
  }
  return false;
}

// The blackbox exporter's DNS prober over UDP against dnsmasq on loopback;
// false when either is not installed or does not come up.
bool BlackboxRate(const RatePlan& plan, const std::string& dir, Rate* rate) {
  if (access(kBlackbox, X_OK) != 0 || access(kDnsmasq, X_OK) != 0) {
    std::printf("  blackbox DNS prober:             not measured (%s and %s are not both installed)\n",
                kBlackbox, kDnsmasq);
    return false;
  }
  int dnsPort = FreeUdpPortNow();
  pid_t dns = StartQuiet({kDnsmasq, "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                          "--no-hosts", "--bind-interfaces", "--listen-address=127.0.0.1",
                          "--port=" + std::to_string(dnsPort), "--user=root", "--pid-file=",
                          "--address=/probe.test/127.0.0.1"});
  std::string config = dir + "/blackbox.yml";
  std::ofstream(config) << "modules:\n  dns_udp:\n    prober: dns\n    timeout: 5s\n    dns:\n"
                           "      transport_protocol: udp\n      preferred_ip_protocol: ip4\n"
                           "      query_name: probe.test\n      query_type: A\n";
  int port = FreeTcpPort();
  pid_t blackbox = StartQuiet({kBlackbox, "--config.file=" + config,
                               "--web.listen-address=127.0.0.1:" + std::to_string(port)});
  auto path = [dnsPort](int) {
    return "/probe?module=dns_udp&target=127.0.0.1:" + std::to_string(dnsPort);
  };
  const std::string marker = "\nprobe_success 1\n";
  bool ok = Ready(port, path, marker);
  if (ok) {
    RunHttpLoad(port, plan.clients, plan.clients, path, marker);
    *rate = Measure(blackbox, port, plan.clients, plan.probes, path, marker);
  } else {
    std::printf("  blackbox DNS prober:             did not come up\n");
  }
  Stop(blackbox);
  Stop(dns);
  return ok;
}

}  // namespace

bool RunProbeRates(const RatePlan& plan, const std::string& exporter, const std::string& dir) {
  RaiseFileLimit(plan.clients);
  std::string devlist = dir + "/rate-devlist.txt";
  Simulator sim = StartSimulator({"--devices", std::to_string(plan.devices), "--devlist", devlist});
  std::printf("probe rates:        %d clients at once, %d probes each run, replies at once\n",
              plan.clients, plan.probes);
  std::vector<Rate> rates;
  for (int size : {plan.devices, plan.bigList}) {
    std::string named = devlist + "." + std::to_string(size);
    NameDevices(devlist, named, size);
    rates.push_back(ExporterRate(exporter, named, plan));
    PrintRate("exporter, " + std::to_string(size) + "-device list:", rates.back(), plan.probes);
  }
  StopSimulator(sim);
  std::printf("  CPU per probe, %d / %d list:  %.2f (aim: within 1.5)\n", plan.bigList,
              plan.devices, rates[1].cpuUsPerProbe / std::max(1e-9, rates[0].cpuUsPerProbe));
  Rate blackbox;
  if (BlackboxRate(plan, dir, &blackbox)) {
    PrintRate("blackbox DNS prober:", blackbox, plan.probes);
    std::printf("  exporter / blackbox:             %.2fx the probes per second (aim: at least 3), "
                "%.2fx the CPU per probe\n",
                rates[0].perSecond / std::max(1e-9, blackbox.perSecond),
                rates[0].cpuUsPerProbe / std::max(1e-9, blackbox.cpuUsPerProbe));
  }
  bool ok = true;
  for (const Rate& rate : rates) ok = ok && rate.succeeded == plan.probes;
  if (!ok) std::fprintf(stderr, "ombrel-bench: some probes of the exporter failed\n");
  return ok;
}
