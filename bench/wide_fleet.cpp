#include "wide_fleet.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "device_side.h"
#include "frame_protocol.h"
#include "simulated_device.h"

namespace {

// The devices' ports, free in the benchmark's own namespace.
constexpr int kRport = 47000;
constexpr int kWport = 47001;
// Threads of the responder, each with a socket of its own on the RPORT.
constexpr int kResponderThreads = 4;
// Datagrams read and answered in one call.
constexpr int kBatch = 64;
constexpr char kFping[] = "/usr/bin/fping";
constexpr int kFpingMostTargets = 65535;

// Device `index`'s address: answering devices in 10.128.0.0/9 (the
// responder's own addresses), silent ones in 10.64.0.0/10 (routed to it,
// never answered).
std::string AddressOf(int index, bool silent) {
  unsigned host = static_cast<unsigned>(index) + 1;
  unsigned base = silent ? (10u << 24 | 64u << 16) : (10u << 24 | 128u << 16);
  in_addr address{htonl(base + host)};
  return inet_ntoa(address);
}

void Shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) Die(("network setup: " + command).c_str());
}

// Reads and answers frames on `fd` until the process ends: each from the
// address it was sent to, to the sender's WPORT.
void Answer(int fd) {
  // On the heap, in the responder alone: static or thread_local arrays of
  // this size would be in every process of the benchmark from its start,
  // and a program it forks counts them in its own peak memory.
  auto in = std::make_unique<char[][kMaxDatagramSize]>(kBatch);
  auto control = std::make_unique<char[][CMSG_SPACE(sizeof(in_pktinfo))]>(kBatch);
  std::vector<std::string> out(kBatch);
  for (;;) {
    mmsghdr msgs[kBatch] = {};
    iovec iov[kBatch];
    sockaddr_in from[kBatch];
    for (int i = 0; i < kBatch; ++i) {
      iov[i] = {in[i], sizeof in[i] - 1};
      msgs[i].msg_hdr = {&from[i], sizeof from[i], &iov[i], 1, control[i], sizeof control[i], 0};
    }
    int got = recvmmsg(fd, msgs, kBatch, MSG_WAITFORONE, nullptr);
    if (got < 0) continue;
    mmsghdr replies[kBatch] = {};
    iovec replyIov[kBatch];
    int count = 0;
    for (int i = 0; i < got; ++i) {
      FrameView view;
      std::string_view datagram(in[i], msgs[i].msg_len);
      FrameStatus status = ParseFrame(datagram, &view);
      if (status == FrameStatus::kMalformed) continue;
      out[count] = BuildReply(view.letter, DeviceAnswer(status, view.command));
      from[i].sin_port = htons(kWport);
      // The pktinfo that came with the frame names the address it went to:
      // sent back with the reply, the reply leaves from it.
      replyIov[count] = {out[count].data(), out[count].size()};
      replies[count].msg_hdr = {&from[i], sizeof from[i], &replyIov[count], 1, control[i],
                                msgs[i].msg_hdr.msg_controllen, 0};
      in_pktinfo* info = reinterpret_cast<in_pktinfo*>(CMSG_DATA(CMSG_FIRSTHDR(&msgs[i].msg_hdr)));
      info->ipi_spec_dst = info->ipi_addr;
      info->ipi_ifindex = 0;
      ++count;
    }
    for (int sent = 0; sent < count;) {
      int n = sendmmsg(fd, replies + sent, static_cast<unsigned>(count - sent), 0);
      if (n <= 0) break;
      sent += n;
    }
  }
}

int ResponderSocket() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int on = 1;
  int bytes = 64 << 20;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(kRport);
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
      setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    Die("responder socket");
  return fd;
}

// The responder's process: a namespace of its own, wired by the parent
// between the two notes on the pipes; then it answers until killed.
[[noreturn]] void Responder(int toParent, int fromParent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (unshare(CLONE_NEWNET) != 0) Die("responder namespace");
  char note = 'n';
  if (write(toParent, &note, 1) != 1 || read(fromParent, &note, 1) != 1) _exit(1);
  std::vector<int> fds;
  for (int i = 0; i < kResponderThreads; ++i) fds.push_back(ResponderSocket());
  if (write(toParent, &note, 1) != 1) _exit(1);
  std::vector<std::thread> threads;
  for (int fd : fds) threads.emplace_back(Answer, fd);
  for (std::thread& thread : threads) thread.join();
  _exit(0);
}

// The veth link to the responder's namespace, and the routes: the answering
// block is local there, the silent block only routed to it.
void Wire(pid_t responder) {
  std::string pid = std::to_string(responder);
  std::string there = "nsenter --net=/proc/" + pid + "/ns/net ip ";
  Shell("ip link add ombrelw0 type veth peer name ombrelw1 netns " + pid);
  Shell("ip addr add 10.0.0.1/24 dev ombrelw0 && ip link set ombrelw0 up");
  Shell(there + "link set lo up");
  Shell(there + "addr add 10.0.0.2/24 dev ombrelw1");
  Shell(there + "link set ombrelw1 up");
  Shell(there + "route add local 10.128.0.0/9 dev lo");
  Shell("ip route add 10.128.0.0/9 via 10.0.0.2 && ip route add 10.64.0.0/10 via 10.0.0.2");
}

pid_t StartResponder() {
  int up[2], down[2];
  if (pipe(up) != 0 || pipe(down) != 0) Die("pipe");
  pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) Responder(up[1], down[0]);
  char note = 0;
  if (read(up[0], &note, 1) != 1) Die("responder start");
  Wire(pid);
  if (write(down[1], &note, 1) != 1 || read(up[0], &note, 1) != 1) Die("responder start");
  for (int fd : {up[0], up[1], down[0], down[1]}) close(fd);
  return pid;
}

void StopResponder(pid_t pid) {
  // The link goes at once, its peer and the routes through it with it: a
  // namespace is torn down later, and the next fleet's link takes its name.
  Shell("ip link del ombrelw0");
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// The device list and fping's targets for the plan; returns the devices that answer.
std::size_t WriteFleet(const WidePlan& plan, const std::string& dir) {
  std::ofstream list(dir + "/devlist.txt");
  std::ofstream targets(dir + "/targets.txt");
  std::size_t live = 0;
  for (int i = 0; i < plan.devices; ++i) {
    bool silent = plan.silentEvery > 0 && i % plan.silentEvery == plan.silentEvery - 1;
    std::string address = AddressOf(i, silent);
    list << "w" << i << " " << address << " " << kRport << " " << kWport << "\n";
    targets << address << "\n";
    if (!silent) ++live;
  }
  return live;
}

ConsoleRun RunSend(const WidePlan& plan, const std::string& dir, const std::string& preload) {
  if (!preload.empty() && setenv("LD_PRELOAD", preload.c_str(), 1) != 0) Die("setenv");
  // OMBREL_BENCH_SEND: another build of ombrel-send to measure, to compare builds.
  const char* other = std::getenv("OMBREL_BENCH_SEND");
  ConsoleRun run = RunMeasured(other != nullptr && *other != 0 ? other : OMBREL_SEND_PATH,
                               {"-t", std::to_string(plan.timeoutMs), "*", "RXR"}, dir);
  if (!preload.empty()) unsetenv("LD_PRELOAD");
  return run;
}

// The time past the timeout where devices are silent, else the time.
double Counted(const WidePlan& plan, double seconds) {
  return plan.silentEvery > 0 ? seconds - plan.timeoutMs / 1000.0 : seconds;
}

void PrintSend(const char* what, const WidePlan& plan, const ConsoleRun& run, std::size_t live) {
  std::size_t lost = live - std::min(live, run.replies);
  std::printf("  %-26s %6.2f s wall (%.2f s %s), %zu of %zu answered, %zu lost, peak RSS %.1f MiB,"
              " %.0f bytes a device, %.2f s CPU\n",
              what, run.seconds, Counted(plan, run.seconds),
              plan.silentEvery > 0 ? "past the timeout" : "in all", run.replies, live, lost,
              run.peakKiB / 1024.0, run.peakKiB * 1024.0 / plan.devices, run.cpuSeconds);
}

}  // namespace

bool RunWideFleet(const WidePlan& plan, const std::string& dir, const std::string& cappedLibrary) {
  std::size_t live = WriteFleet(plan, dir);
  { std::ofstream input(dir + "/input.txt"); }
  pid_t responder = StartResponder();
  ConsoleRun large = RunSend(plan, dir, "");
  ConsoleRun capped = plan.capped ? RunSend(plan, dir, cappedLibrary) : ConsoleRun{};
  bool haveFping = access(kFping, X_OK) == 0;
  // fping numbers its echo requests with 16 bits for all targets: past
  // 65,535 of them the replies' numbers repeat and it counts most as lost.
  bool fpingFits = plan.devices <= kFpingMostTargets;
  ConsoleRun fping;
  if (haveFping && fpingFits)
    fping = RunMeasured(kFping, {"-r", "0", "-i", "0", "-t", std::to_string(plan.timeoutMs), "-f",
                                 dir + "/targets.txt"},
                        dir, 600, " is alive");
  StopResponder(responder);

  std::printf("wide fleet:         %d devices behind a veth link, %d silent, timeout %d ms\n",
              plan.devices, plan.devices - static_cast<int>(live), plan.timeoutMs);
  PrintSend("ombrel-send:", plan, large, live);
  if (plan.capped) PrintSend("ombrel-send, capped queues:", plan, capped, live);
  if (!haveFping) {
    std::printf("  fping:                     not installed (apt install fping)\n");
  } else if (!fpingFits) {
    std::printf("  fping:                     not run: its 16-bit sequence numbers repeat past"
                " %d targets\n", kFpingMostTargets);
  } else {
    PrintSend("fping:", plan, fping, live);
    double base = Counted(plan, fping.seconds);
    std::printf("  ombrel-send / fping:       %.2fx the time%s, %.2fx the peak memory",
                Counted(plan, large.seconds) / base, plan.silentEvery > 0 ? " past the timeout" : "",
                static_cast<double>(large.peakKiB) / static_cast<double>(fping.peakKiB));
    if (plan.capped)
      std::printf("; capped queues %.2fx the time", Counted(plan, capped.seconds) / base);
    std::printf(" (aim: at most 0.6x the time)\n");
  }
  if (plan.capped)
    std::printf("  capped / large queues:     %.2fx the time (aim: at most 1.05x)\n",
                capped.seconds / large.seconds);
  bool lost = large.replies < live || (plan.capped && capped.replies < live);
  return !lost;
}
