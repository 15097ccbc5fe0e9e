// The real console against the real simulated device, and the simulator's
// command line.
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>
#include <string>
#include <vector>

#include "device_side.h"
#include "simulated_device.h"
#include "frame_protocol.h"
#include "test_support.h"

namespace {

using namespace console_text;
using std::chrono::seconds;

/// ombrel-sim on 127.0.0.2 with free ports and the given fault options.
class Simulator {
 public:
  explicit Simulator(const TempDir& dir, std::vector<std::string> faults = {}) {
    std::vector<std::string> args{"--address", "127.0.0.2", "--rport", "0",
                                  "--wport",   "0",         "--quiet"};
    args.insert(args.end(), faults.begin(), faults.end());
    process_ = std::make_unique<ChildProcess>(SimulatorPath(), dir.path(), args);
    // "listening on 127.0.0.2:RPORT, replying to port WPORT"
    if (!process_->ReadUntil("\n", seconds(5))) throw std::runtime_error("ombrel-sim silent");
    std::string line = process_->output();
    std::size_t colon = line.find(':'), comma = line.find(',');
    rport_ = std::stoi(line.substr(colon + 1, comma - colon - 1));
    wport_ = std::stoi(line.substr(line.rfind(' ') + 1));
    dir.Write("devlist.txt",
              "sim 127.0.0.2 " + std::to_string(rport_) + " " + std::to_string(wport_) + "\n");
  }
  int rport() const { return rport_; }
  int wport() const { return wport_; }
  ChildProcess& process() { return *process_; }

 private:
  std::unique_ptr<ChildProcess> process_;
  int rport_ = 0;
  int wport_ = 0;
};

std::string Start(const Simulator& sim) { return Started("127.0.0.2", sim.rport(), sim.wport()); }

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
    std::string printed;  // for "RXR" with letter "a"
  } cases[] = {
      {{"--wrong-letter"},
       "WARNING: packet sequence numbers do not match! Sent seqnum: 0x61 Reply seqnum: 0x62\r\n" +
           version + "\r\n"},
      {{"--bad-checksum"},
       [&] {
         unsigned right = FrameChecksum('a', version);
         char line[64];
         std::snprintf(line, sizeof line, "WARNING: bad packet checksum! 0x%02X 0x%02X\r\n",
                       right ^ 0xFFu, right);
         return line + version + "\r\n";
       }()},
      {{"--no-nul"}, version + "\r\n"},
      {{"--payload-size", "5"}, "01234\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults[0]);
    TempDir dir;
    Simulator sim(dir, c.faults);
    RunResult run = RunProgram(ConsolePath(), dir.path(), "sim\nRXR\n");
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

TEST(SimulatorCommandLineTest, BadValuesExitWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"--rport", "65536"}, 2},
      {{"--wport", "-1"}, 2},
      {{"--delay", "x"}, 2},
      {{"--drop-every", "0"}, 2},
      {{"--payload-size", "65502"}, 2},
      {{"--address", "1.2.3"}, 2},
      {{"--nonsense"}, 2},
      {{"--rport"}, 2},
      {{"stray"}, 2},
      {{"--help"}, 0},
      {{"--version"}, 0},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ChildProcess sim(SimulatorPath(), dir.path(), c.args);
    sim.ReadToEnd(seconds(5));
    EXPECT_EQ(sim.Wait(seconds(5)).status, c.status) << c.args[0];
  }
}

TEST(SimulatorCommandLineTest, StopsCleanlyOnSignals) {
  for (int signal : {SIGINT, SIGTERM}) {
    TempDir dir;
    Simulator sim(dir);
    kill(sim.process().pid(), signal);
    ExitResult exit = sim.process().Wait(seconds(5));
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 0);
  }
}

}  // namespace
