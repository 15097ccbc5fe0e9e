// The real console against the real simulated device, and the simulator's
// command line.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#endif

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "device_side.h"
#include "frame_protocol.h"
#include "simulated_device.h"
#include "test_support.h"
#include "udp_channel.h"

namespace {

using namespace console_text;
using std::chrono::seconds;

/// ombrel-sim on the devices' address (DeviceAddress) with free ports and the given fault options.
class Simulator {
 public:
  explicit Simulator(const TempDir& dir, std::vector<std::string> faults = {}) {
    std::vector<std::string> args{"--address", DeviceAddress(),
                                  "--rport",   std::to_string(FreeUdpPort()),
                                  "--wport",   std::to_string(FreeUdpPort()),
                                  "--quiet"};
    args.insert(args.end(), faults.begin(), faults.end());
    process_ = std::make_unique<ChildProcess>(SimulatorPath(), dir.path(), args);
    // "listening on ADDRESS:RPORT, replying to port WPORT"
    if (!process_->ReadUntil("\n", kStartLimit)) throw std::runtime_error("ombrel-sim silent");
    std::string line = process_->output();
    std::size_t colon = line.find(':'), comma = line.find(',');
    rport_ = std::stoi(line.substr(colon + 1, comma - colon - 1));
    wport_ = std::stoi(line.substr(line.rfind(' ') + 1));
    dir.Write("devlist.txt", "sim " + std::string(DeviceAddress()) + " " + std::to_string(rport_) +
                                 " " + std::to_string(wport_) + "\n");
  }
  int rport() const { return rport_; }
  int wport() const { return wport_; }
  ChildProcess& process() { return *process_; }

 private:
  std::unique_ptr<ChildProcess> process_;
  int rport_ = 0;
  int wport_ = 0;
};

std::string Start(const Simulator& sim) {
  return Started(DeviceAddress(), sim.rport(), sim.wport());
}

TEST(ConsoleWithSimulatorTest, WholeExchange) {
  TempDir dir;
  Simulator sim(dir);
  RunResult run = RunProgram(ConsolePath(), dir.path(), "sim\nRXR\nSYR\nHELLO\n\nexit\n");
  EXPECT_EQ(run.output, Start(sim) + kSimulatorVersion + "\r\n" + kPrompt + "REBOOTING\r\n" +
                            kPrompt + "ERR unknown command\r\n" + kPrompt +
                            "ERR empty command\r\n" + kPrompt);
  EXPECT_EQ(run.exit.status, 0);
}

TEST(ConsoleWithSimulatorTest, FaultyReplies) {
  const std::string version = kSimulatorVersion;
  struct Case {
    std::vector<std::string> faults;
    std::string command;  // sent with letter "a"
    std::string printed;
  } cases[] = {
      {{"--wrong-letter"},
       "RXR",
       "WARNING: packet sequence numbers do not match! Sent seqnum: 0x61 Reply seqnum: 0x62\r\n" +
           version + "\r\n"},
      // "a" and "REBOOTING" sum to 0x0A, so the right checksum is 0xF5.
      {{"--bad-checksum"}, "SYR", "WARNING: bad packet checksum! 0x0A 0xF5\r\nREBOOTING\r\n"},
      {{"--no-nul"}, "RXR", version + "\r\n"},
      {{"--payload-size", "5"}, "RXR", "01234\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults[0]);
    TempDir dir;
    Simulator sim(dir, c.faults);
    RunResult run = RunProgram(ConsolePath(), dir.path(), "sim\n" + c.command + "\n");
    EXPECT_EQ(run.output, Start(sim) + c.printed + kPrompt + "\r\n");
  }
}

// Every second frame is dropped: the console times out once and sends the
// same letter again, which the simulator then answers.
TEST(ConsoleWithSimulatorTest, DroppedFrameTimesOut) {
  TempDir dir;
  Simulator sim(dir, {"--drop-every", "2"});
  RunResult run = RunProgram(ConsolePath(), dir.path(), "sim\nA\nRXR\nRXR\n");
  EXPECT_EQ(run.output, Start(sim) + "ERR unknown command\r\n" + kPrompt + kTimeout + kPrompt +
                            kSimulatorVersion + "\r\n" + kPrompt + "\r\n");
}

TEST(SimulatorCommandLineTest, BadValuesAreNamedAndExitWithStatusTwo) {
  TempDir dir;
  dir.Write("bad-replies.txt", "# a comment\nRXR\tV 1\n\nNOTAB\n");
  dir.Write("twice.txt", "RXR\tV 1\r\nRXR\tV 2\r\n");
  const std::string tryHelp = "Try 'ombrel-sim --help'.\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string errors;  // all of stderr
  } cases[] = {
      {{"--rport", "65536"}, 2, "ombrel-sim: --rport: '65536' is not a port (0-65535)\n" + tryHelp},
      {{"--wport", "-1"}, 2, "ombrel-sim: --wport: '-1' is not a port (0-65535)\n" + tryHelp},
      {{"--delay", "x"},
       2,
       "ombrel-sim: --delay: 'x' is not a time from 0 to 3600000 ms (a number of milliseconds, or with a unit: 500ms, 2s, 1m)\n" + tryHelp},
      {{"--delay", "0.5us"},
       2,
       "ombrel-sim: --delay: '0.5us' is not a time from 0 to 3600000 ms (a number of milliseconds, or with a unit: 500ms, 2s, 1m)\n" + tryHelp},
      {{"--drop-every", "0"},
       2,
       "ombrel-sim: --drop-every: '0' is not a count (1-1000000000)\n" + tryHelp},
      {{"--payload-size", "65502"},
       2,
       "ombrel-sim: --payload-size: '65502' is not a size (0-65501)\n" + tryHelp},
      {{"--address", "1.2.3"},
       2,
       "ombrel-sim: --address: '1.2.3' is not a dotted-decimal IPv4 address\n" + tryHelp},
      {{"--devices", "0"}, 2, "ombrel-sim: --devices: '0' is not a count (1-65536)\n" + tryHelp},
      {{"--address", "255.255.255.250", "--devices", "7"},
       2,
       "ombrel-sim: --devices: '7' is not a count that fits after --address\n" + tryHelp},
      {{"--nonsense"}, 2, "ombrel-sim: unknown option '--nonsense'\n" + tryHelp},
      {{"--nonsense=3"}, 2, "ombrel-sim: unknown option '--nonsense'\n" + tryHelp},
      // Inside a cluster, the option is named, not the program.
      {{"-xy"}, 2, "ombrel-sim: unknown option '-x'\n" + tryHelp},
      {{"--quiet", "-xy"}, 2, "ombrel-sim: unknown option '-x'\n" + tryHelp},
      {{"--rport"}, 2, "ombrel-sim: option '--rport' needs a value\n" + tryHelp},
      {{"stray"}, 2, "ombrel-sim: unexpected argument 'stray'\n" + tryHelp},
      {{"--replies", "bad-replies.txt"},
       2,
       "ombrel-sim: bad-replies.txt:4: no tab between COMMAND and PAYLOAD\n"},
      {{"--replies", "twice.txt"}, 2, "ombrel-sim: twice.txt:2: 'RXR' is in the table already\n"},
      {{"--replies", "none.txt"},
       2,
       "ombrel-sim: --replies: cannot read 'none.txt': No such file or directory\n"},
      {{"--version"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    ChildProcess sim(SimulatorPath(), dir.path(), c.args);
    sim.ReadToEnd(seconds(5));
    EXPECT_EQ(sim.Wait(seconds(5)).status, c.status);
    EXPECT_EQ(sim.errors(), c.errors);
    if (c.status == 2) {
      EXPECT_EQ(sim.output(), "");
    }
  }
  ChildProcess help(SimulatorPath(), dir.path(), {"--help"});
  help.ReadToEnd(seconds(5));
  EXPECT_EQ(help.Wait(seconds(5)).status, 0);
  EXPECT_EQ(help.output().rfind("usage: ombrel-sim [options]\n", 0), 0u);
}

TEST(ConsoleWithSimulatorTest, RepliesComeFromTheTable) {
  TempDir dir;
  dir.Write("replies.txt", "# my device\nGETTEMP\t23.5 C\nRXR\tMYDEV 2.1\twith a tab\n\nEMPTY\t\n");
  Simulator sim(dir, {"--replies", "replies.txt"});
  RunResult run = RunProgram(ConsolePath(), dir.path(), "sim\nGETTEMP\nRXR\nEMPTY\nSYR\n\n");
  EXPECT_EQ(run.output, Start(sim) + "23.5 C\r\n" + kPrompt + "MYDEV 2.1\twith a tab\r\n" +
                            kPrompt + "\r\n" + kPrompt + "ERR unknown command\r\n" + kPrompt +
                            "ERR empty command\r\n" + kPrompt + "\r\n");
}

// A stop during a delay ends the simulator at once, and the held-back reply
// never goes out.
TEST(SimulatorCommandLineTest, AStopDuringADelayIsImmediate) {
  SKIP_UNDER_WINE_FOR_CONTROL_EVENTS();
  TempDir dir;
  Simulator sim(dir, {"--delay", "5000"});
  int listener = BoundUdpSocket("0.0.0.0", sim.wport());
  ASSERT_GE(listener, 0);
  SendDatagram("127.0.0.1", DeviceAddress(), sim.rport(), FrameFor('a', "RXR"));
  // The frame is queued once the send returns; wait until the simulator has taken it.
  auto taken = std::chrono::steady_clock::now() + seconds(5);
  while (WaitReceiveQueued(sim.rport(), std::chrono::milliseconds(0)) &&
         std::chrono::steady_clock::now() < taken) {
  }
  auto start = std::chrono::steady_clock::now();
  sim.process().RequestStop();
  ExitResult exit = sim.process().Wait(seconds(10));
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.status, 0);
  EXPECT_LT(waited, 2.5);  // not the 5 s of the delay
  char buffer[256];
  EXPECT_EQ(UDPRead(static_cast<unsigned>(listener), buffer, sizeof buffer, 0, nullptr, nullptr),
            kUDPTimeout);  // no reply went out
  CloseUdpSocket(listener);
}

TEST(SimulatorFleetTest, ManyDevicesSomeSilentAndTheirDeviceList) {
  SKIP_UNDER_WINE_FOR_LOOPBACK();
  TempDir dir;
  ChildProcess sim(SimulatorPath(), dir.path(),
                   {"--address", "127.0.3.1", "--rport", "0", "--wport", "0", "--devices", "12",
                    "--silent-every", "4", "--devlist", "fleet.txt", "--quiet"});
  ASSERT_TRUE(sim.ReadUntil("\n", kStartLimit));
  std::string line = sim.output();
  int rport = std::stoi(line.substr(line.find(':') + 1));
  int wport = std::stoi(line.substr(line.rfind(' ') + 1));
  std::ifstream list(dir.path() + "/fleet.txt");
  std::stringstream text;
  text << list.rdbuf();
  std::string expected;
  for (int i = 1; i <= 12; ++i) {
    char record[80];
    std::snprintf(record, sizeof record, "sim-%02d 127.0.3.%d %d %d\n", i, i, rport, wport);
    expected += record;
  }
  EXPECT_EQ(text.str(), expected);
  RunResult run = RunWithArgs(SendPath(), dir.path(), {"-f", "fleet.txt", "-t", "500", "*", "RXR"});
  EXPECT_EQ(run.exit.status, 1);
  std::string answered;
  for (int i : {1, 2, 3, 5, 6, 7, 9, 10, 11})
    answered += "sim-" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "\t" +
                kSimulatorVersion + "\n";
  EXPECT_EQ(run.output, answered);
  EXPECT_EQ(run.errors,
            "sim-04: ERROR: UDP reply timeout reached\n"
            "sim-08: ERROR: UDP reply timeout reached\n"
            "sim-12: ERROR: UDP reply timeout reached\n");
}

TEST(SimulatorCommandLineTest, StopsCleanlyOnSignals) {
  SKIP_UNDER_WINE_FOR_CONTROL_EVENTS();
  for (int signal : {SIGINT, SIGTERM}) {
    TempDir dir;
    Simulator sim(dir);
    sim.process().RequestStop(signal);
    ExitResult exit = sim.process().Wait(seconds(5));
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 0);
  }
}

TEST(SimulatorCommandLineTest, AnAddressAndPortServedAlreadyAreRefused) {
  SKIP_UNDER_WINE_FOR_LOOPBACK();
  TempDir dir;
  Simulator first(dir);
  std::string port = std::to_string(first.rport());
  // Another simulator on the same address and port, alone or within a fleet.
  for (std::vector<std::string> args : {std::vector<std::string>{"--address", "127.0.0.2"},
                                        {"--address", "127.0.0.1", "--devices", "3"}}) {
    args.insert(args.end(), {"--rport", port, "--wport", "0", "--quiet"});
    RunResult second = RunWithArgs(SimulatorPath(), dir.path(), args, {}, seconds(5));
    EXPECT_EQ(second.exit.status, 1);
    EXPECT_EQ(second.output, "");
    EXPECT_EQ(second.errors, "ombrel-sim: 127.0.0.2:" + port +
                                 " is served already, by another simulator or program; choose "
                                 "another --address or --rport\n");
  }
  // The same port on another address is another device; the first one
  // still answers the console, which shares the port on any address.
  ChildProcess beside(SimulatorPath(), dir.path(),
                      {"--address", "127.0.0.3", "--rport", port, "--wport", "0", "--quiet"});
  EXPECT_TRUE(beside.ReadUntil("listening on 127.0.0.3:" + port, kStartLimit)) << beside.errors();
  RunResult run = RunProgram(ConsolePath(), dir.path(), "sim\nRXR\nexit\n");
  EXPECT_EQ(run.output, Start(first) + kSimulatorVersion + "\r\n" + kPrompt);
}

TEST(SimulatorCommandLineTest, TheDeviceListIsWrittenOverOnlyWhenItIsTheSimulators) {
  struct Case {
    const char* before;  // the file's contents, or null for no file
    bool force;
    bool written;
  } cases[] = {
      {nullptr, false, true},
      {"", false, true},
      {"sim 127.0.0.9 7000 7001\n", false, true},
      {"sim-01 127.0.3.1 7000 7001\nsim-02 127.0.3.2 7000 7001\n\n", false, true},
      {"lab 192.168.1.20 5000 5001\n", false, false},
      {"sim 127.0.0.9 7000 7001\nlab 192.168.1.20 5000 5001\n", false, false},
      {"sim 127.0.0.9 7000\n", false, false},
      {"sim 127.0.0.9 7000 7001 extra\n", false, false},
      {"lab 192.168.1.20 5000 5001\n", true, true},
      {"lab 192.168.1.20 99999 5001\n", false, false},  // no port: not the simulator's
      {"lab 192.168.1.20 99999 5001\n", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.before != nullptr ? c.before : "(no file)") +
                 (c.force ? " --force" : ""));
    TempDir dir;
    if (c.before != nullptr) dir.Write("devlist.txt", c.before);
    std::vector<std::string> args{"--address", "127.0.0.2", "--rport", "0",
                                  "--wport",   "0",         "--quiet", "--devlist",
                                  "devlist.txt"};
    if (c.force) args.push_back("--force");
    ChildProcess sim(SimulatorPath(), dir.path(), args);
    bool started = sim.ReadUntil("\n", kStartLimit);
    std::ifstream list(dir.path() + "/devlist.txt");
    std::stringstream text;
    text << list.rdbuf();
    if (c.written) {
      ASSERT_TRUE(started) << sim.errors();
      EXPECT_EQ(text.str().rfind("sim 127.0.0.2 ", 0), 0u) << text.str();
    } else {
      sim.ReadToEnd(seconds(5));
      EXPECT_EQ(sim.Wait(seconds(5)).status, 1);
      EXPECT_EQ(sim.output(), "");
      EXPECT_EQ(text.str(), c.before);
    }
  }
}

// A path that is no regular file is never written, even with --force:
// opening a FIFO to write would wait for a reader. It and a list past the
// bound stop the simulator at once with one line.
TEST(SimulatorCommandLineTest, UnusableDeviceListsExitTwoWithOneLine) {
  TempDir dir;
  for (const UnusableList& list : UnusableDeviceLists(dir)) {
    for (bool force : {false, true}) {
      // --force writes over a regular file, however large.
      if (force && list.path == dir.path() + "/big.txt") continue;
      SCOPED_TRACE(list.path + (force ? " --force" : ""));
      std::vector<std::string> args{"--address", "127.0.0.2", "--rport", "0", "--wport", "0",
                                    "--quiet",   "--devlist", list.path};
      if (force) args.push_back("--force");
      RunResult run = RunWithArgs(SimulatorPath(), dir.path(), args);
      EXPECT_EQ(run.exit.status, 2);
      EXPECT_EQ(run.errors,
                "ombrel-sim: --devlist: cannot read '" + list.path + "': " + list.reason + "\n");
      EXPECT_EQ(run.output, "");
    }
  }
}

#ifndef _WIN32
/// The text of `path`, "" when there is none.
std::string TextOf(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

/// True once process `pid`, no child of this one, has ended: gone, or a
/// zombie that its new parent has not reaped yet.
bool Ended(pid_t pid) {
  if (kill(pid, 0) != 0) return errno == ESRCH;
  std::string stat = TextOf("/proc/" + std::to_string(pid) + "/stat");
  std::size_t close = stat.rfind(')');
  return close != std::string::npos && stat.compare(close, 4, ") Z ") == 0;
}

// The caller goes on at once, with the list in place and the devices
// answering: a script needs no wait of its own. RunWithArgs returns only
// when standard output closes, so a copy that kept it open would hold it.
TEST(SimulatorBackgroundTest, ReturnsOnceListeningWithItsProcessId) {
  TempDir dir;
  RunResult run = RunWithArgs(SimulatorPath(), dir.path(),
                              {"--background", "--rport", "0", "--wport", "0", "--devices", "3",
                               "--devlist", "fleet.txt"},
                              {}, kStartLimit);
  ASSERT_EQ(run.exit.status, 0) << run.errors;
  ASSERT_TRUE(std::regex_match(run.output, std::regex("[1-9][0-9]*\n"))) << run.output;
  EXPECT_EQ(run.errors, "");
  pid_t pid = static_cast<pid_t>(std::stol(run.output));
  std::string list = TextOf(dir.path() + "/fleet.txt");
  EXPECT_TRUE(std::regex_match(list, std::regex("(sim-[1-3] 127\\.0\\.0\\.[1-3] [0-9]+ [0-9]+\n){3}")))
      << list;
  RunResult send = RunWithArgs(SendPath(), dir.path(), {"-f", "fleet.txt", "-t", "2000", "*", "RXR"});
  EXPECT_EQ(send.exit.status, 0) << send.errors;
  EXPECT_EQ(send.output, "sim-1\t" + std::string(kSimulatorVersion) + "\nsim-2\t" +
                             kSimulatorVersion + "\nsim-3\t" + kSimulatorVersion + "\n");
  // It serves until told to stop, in a session of its own.
  EXPECT_EQ(getsid(pid), pid);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (!Ended(pid) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(Ended(pid));
}

// What stops it in the foreground stops it before it goes: nothing is left behind.
TEST(SimulatorBackgroundTest, AFailureBeforeListeningLeavesNoCopy) {
  TempDir dir;
  dir.Write("devlist.txt", "lab 192.168.1.20 5000 5001\n");
  RunResult run = RunWithArgs(SimulatorPath(), dir.path(),
                              {"--background", "--rport", "0", "--wport", "0", "--devlist", "devlist.txt"});
  EXPECT_EQ(run.exit.status, 1);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(TextOf(dir.path() + "/devlist.txt"), "lab 192.168.1.20 5000 5001\n");
}

// A process id that cannot be written would leave devices no one could
// stop: the copy is stopped, and the failure told.
TEST(SimulatorBackgroundTest, AProcessIdThatCannotBeWrittenStopsTheCopy) {
  TempDir dir;
  // "$@": the simulator, after the emulator that runs it where there is one.
  RunResult run = RunWithArgs("/bin/sh", dir.path(),
                              {"-c", "exec \"$@\" --background --rport 0 --wport 0 --devices 2 "
                                     "--devlist fleet.txt >/dev/full", "sh", SimulatorPath()});
  EXPECT_EQ(run.exit.status, 1);
  EXPECT_EQ(run.errors, "ombrel-sim: standard output: No space left on device; the devices are stopped\n");
  // The copy answers no more once it has ended: its devices time out.
  auto deadline = std::chrono::steady_clock::now() + seconds(10);
  RunResult send;
  do {
    send = RunWithArgs(SendPath(), dir.path(), {"-f", "fleet.txt", "-t", "200", "*", "RXR"});
  } while (send.exit.status == 0 && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(send.exit.status, 1) << send.output;
}

// Never through a link, whatever it points to and even with --force: the
// link's target would be overwritten, and a link that points nowhere would
// make a file where the link's maker chose.
TEST(SimulatorCommandLineTest, TheDeviceListIsNeverWrittenThroughALink) {
  TempDir dir;
  dir.Write("sim.txt", "sim 127.0.0.9 7000 7001\n");
  dir.Write("hand.txt", "lab 192.168.1.20 5000 5001\n");
  namespace fs = std::filesystem;
  fs::create_symlink("sim.txt", dir.path() + "/to-sim");
  fs::create_symlink("hand.txt", dir.path() + "/to-hand");
  fs::create_symlink("nowhere.txt", dir.path() + "/dangling");
  for (const char* link : {"to-sim", "to-hand", "dangling"}) {
    for (bool force : {false, true}) {
      SCOPED_TRACE(std::string(link) + (force ? " --force" : ""));
      std::vector<std::string> args{"--rport", "0", "--wport", "0", "--quiet", "--devlist", link};
      if (force) args.push_back("--force");
      RunResult run = RunWithArgs(SimulatorPath(), dir.path(), args);
      EXPECT_EQ(run.exit.status, 2);
      EXPECT_EQ(run.output, "");
      EXPECT_EQ(run.errors, "ombrel-sim: --devlist " + std::string(link) +
                                ": is a symbolic link, which is never written through; give the "
                                "file itself\n");
    }
  }
  EXPECT_EQ(TextOf(dir.path() + "/sim.txt"), "sim 127.0.0.9 7000 7001\n");
  EXPECT_EQ(TextOf(dir.path() + "/hand.txt"), "lab 192.168.1.20 5000 5001\n");
  EXPECT_FALSE(fs::exists(dir.path() + "/nowhere.txt"));
}
#else
TEST(SimulatorCommandLineTest, TheDeviceListIsNeverWrittenThroughALink) {
  GTEST_SKIP() << "making a symbolic link on Windows takes a privilege the suite does not assume";
}

// Windows has no fork(2): --background is refused before anything is served.
TEST(SimulatorBackgroundTest, IsRefusedOnWindows) {
  TempDir dir;
  RunResult run = RunWithArgs(SimulatorPath(), dir.path(), {"--background", "--rport", "0", "--wport", "0"});
  EXPECT_EQ(run.exit.status, 1);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(run.errors.rfind("ombrel-sim: --background: cannot serve in the background: ", 0), 0u)
      << run.errors;
}
#endif

}  // namespace
