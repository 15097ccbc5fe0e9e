// The real check_ombrel against the real ombrel-sim and a fake device on
// loopback: every verdict, its exit status, and a line that keeps to the
// monitoring plugins' grammar.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using std::chrono::seconds;

std::string CheckPath() { return CHECK_OMBREL_PATH; }


/// The first line of a plugin's output, in the guidelines' grammar:
/// "SERVICE STATE - text", then optionally " | " and space-separated
/// 'label'=value[UOM];[warn];[crit];[min];[max] items, numbers in the C
/// locale, warn and crit in the range form ([@][~|N][:[N]]). Gives the
/// state word and the performance data.
bool PluginLineGrammar(const std::string& output, std::string* state, std::string* performance) {
  std::string line = output.substr(0, output.find('\n'));
  static const std::regex kLine(
      "OMBREL (OK|WARNING|CRITICAL|UNKNOWN) - ([^|]*[^| ])"
      "(?: \\| ((?:'[^'=]+'|[^' =]+)=(?:-?[0-9.]+|U)(?:s|ms|us|%|B|KB|MB|TB|c)?"
      "(?:;(?:@?(?:~|-?[0-9.]*)(?::-?[0-9.]*)?)?){0,2}(?:;(?:-?[0-9.]*)){0,2}))?");
  std::smatch match;
  if (!std::regex_match(line, match, kLine)) return false;
  *state = match[1];
  *performance = match[3];
  return true;
}

struct CheckCase {
  const char* what;
  std::vector<std::string> faults;  ///< the simulator's
  std::vector<std::string> args;    ///< the check's, after -f and -H
  int status;
  std::string line;  ///< a regular expression for the first line, its line feed included
};

void RunCases(const std::vector<CheckCase>& cases) {
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    SimulatedFleet sim(dir, 1, c.faults);
    std::vector<std::string> args{"-f", dir.path() + "/devlist.txt", "-H", "sim"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult run = RunWithArgs(CheckPath(), dir.path(), args, {}, seconds(60));
    EXPECT_EQ(run.exit.status, c.status) << run.output;
    // The engine's warnings may follow on lines of their own.
    EXPECT_TRUE(std::regex_match(run.output, std::regex(c.line + "(.*\n)*"))) << run.output;
    std::string state, performance;
    EXPECT_TRUE(PluginLineGrammar(run.output, &state, &performance)) << run.output;
    EXPECT_EQ(run.errors, "");
  }
}

TEST(CheckOmbrelTest, VerdictsOnTheSimulator) {
  const std::string kTime = "[0-9]+(\\.[0-9]+)?";
  RunCases({
      {"a live device", {}, {"-w", "30", "-c", "60"}, 0,
       "OMBREL OK - sim answered \"OMBREL-SIM [0-9.]+\" in " + kTime + " s \\| time=" + kTime +
           "s;30;60;0;\n"},
      {"the expected text", {}, {"-e", "OMBREL-SIM"}, 0,
       "OMBREL OK - sim answered \"OMBREL-SIM [0-9.]+\" in " + kTime + " s \\| time=" + kTime +
           "s;;;0;\n"},
      {"a wrong payload", {}, {"-e", "V9.9"}, 2,
       "OMBREL CRITICAL - sim answered \"OMBREL-SIM [0-9.]+\", which does not hold \"V9.9\" "
       "\\| time=" + kTime + "s;;;0;\n"},
      {"another command", {}, {"-s", "SYR", "-e", "REBOOT"}, 0,
       "OMBREL OK - sim answered \"REBOOTING\" in " + kTime + " s \\| time=.*\n"},
      // The simulator's delay is the least the reply can take.
      {"slower than -w", {"--delay", "300"}, {"-w", "0.1", "-c", "30"}, 1,
       "OMBREL WARNING - sim answered \"OMBREL-SIM [0-9.]+\" in 0\\.[3-9][0-9]* s, slower than "
       "0.1 s \\| time=0\\.[3-9][0-9]*s;0.1;30;0;\n"},
      {"slower than -c", {"--delay", "300"}, {"-w", "0.05", "-c", "0.1"}, 2,
       "OMBREL CRITICAL - sim answered \"OMBREL-SIM [0-9.]+\" in 0\\.[3-9][0-9]* s, slower than "
       "0.1 s \\| time=0\\.[3-9][0-9]*s;0.05;0.1;0;\n"},
      {"a silent device", {"--silent-every", "1"}, {"-t", "1", "-w", "0.5"}, 2,
       "OMBREL CRITICAL - sim: no reply within 1 s\nERROR: UDP reply timeout reached\n"},
      // Times with their units, the simulator's and the plugin's.
      {"units", {"--delay", "0.3s"}, {"-t", "2s", "-w", "0.1", "-c", "30"}, 1,
       "OMBREL WARNING - sim answered \"OMBREL-SIM [0-9.]+\" in 0\\.[3-9][0-9]* s, slower than "
       "0.1 s \\| time=0\\.[3-9][0-9]*s;0.1;30;0;\n"},
      {"a timeout in milliseconds", {"--silent-every", "1"}, {"-t", "500ms"}, 2,
       "OMBREL CRITICAL - sim: no reply within 0.5 s\nERROR: UDP reply timeout reached\n"},
      {"a bad checksum", {"--bad-checksum"}, {}, 2,
       "OMBREL CRITICAL - sim answered \"OMBREL-SIM [0-9.]+\" with a bad checksum \\| time=.*\n"
       "WARNING: bad packet checksum! (0x[0-9A-F]{2}) (0x[0-9A-F]{2}) \\(came \\1, expected \\2\\)\n"},
      // A reply under another letter is held until the wait ends.
      {"a wrong letter", {"--wrong-letter"}, {"-t", "1"}, 2,
       "OMBREL CRITICAL - sim answered \"OMBREL-SIM [0-9.]+\" with the wrong sequence letter"
       "(| and a bad checksum) \\| time=.*\n"},
  });
}

TEST(CheckOmbrelTest, UnknownNamesAndUnusableRecords) {
  TempDir dir;
  // Line breaks are whitespace like any other: a short record is the last.
  dir.Write("devlist.txt",
            "nowhere 192.168.1.300 5000 5001\n"
            "twin-a 127.0.0.2 5000 5001\n"
            "twin-b 127.0.0.2 6000 5001\n"
            "odd 127.0.0.2 5x0 5003\n"
            "short 127.0.0.2 5000\n");
  // A device whose replies could be another's is never checked.
  const std::string twins =
      "OMBREL UNKNOWN - devices 'twin-a' and 'twin-b' are both at 127.0.0.2 with replies to "
      "port 5001: their replies could not be told apart\n";
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-H", "nosuch"}, "OMBREL UNKNOWN - no device in 'devlist.txt' is named 'nosuch'\n"},
      {{"-H", "twin-a"}, twins},
      {{"-H", "twin-b"}, twins},
      // A bad record costs only itself, named with its file and line.
      {{"-H", "odd"},
       "OMBREL UNKNOWN - devlist.txt:4: device 'odd': RPORT '5x0' is not a port number (1 to "
       "65535)\n"},
      {{"-H", "short"},
       "OMBREL UNKNOWN - the record of 'short' in 'devlist.txt' lacks IP ADDRESS, RPORT or WPORT\n"},
      {{"-H", "nowhere"},
       "OMBREL UNKNOWN - the address of 'nowhere' in 'devlist.txt', '192.168.1.300', is not a "
       "dotted-decimal IPv4 address\n"},
      {{"-H", "x", "-f", "missing.txt"},
       "OMBREL UNKNOWN - cannot read 'missing.txt': No such file or directory\n"},
      {{"-H", "a|b"}, "OMBREL UNKNOWN - no device in 'devlist.txt' is named 'a\\x7Cb'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> args{"-f", "devlist.txt"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult run = RunWithArgs(CheckPath(), dir.path(), args);
    EXPECT_EQ(run.exit.status, 3);
    EXPECT_EQ(run.output, c.line);
    EXPECT_EQ(run.errors, "");
  }
}

TEST(CheckOmbrelTest, BadUsageIsUnknown) {
  TempDir dir;
  const std::string kTry = "\nTry 'check_ombrel --help'.\n";
  auto NotARange = [&kTry](const char* option, const std::string& shown) {
    return "OMBREL UNKNOWN - check_ombrel: " + std::string(option) + ": '" + shown +
           "' is not a range of seconds up to 3600 (10, 10:, ~:10, 10:20 or @10:20)" + kTry;
  };
  struct Case {
    std::vector<std::string> args;
    std::string output;
  } cases[] = {
      {{}, "OMBREL UNKNOWN - check_ombrel: no device given (-H NAME)" + kTry},
      {{"-H", "a", "-x"}, "OMBREL UNKNOWN - check_ombrel: unknown option '-x'" + kTry},
      {{"-H", "a", "--colour"}, "OMBREL UNKNOWN - check_ombrel: unknown option '--colour'" + kTry},
      {{"-H"}, "OMBREL UNKNOWN - check_ombrel: option '-H' needs a value" + kTry},
      {{"-H", "a", "-w", "0,5"}, NotARange("--warning", "0,5")},
      {{"-H", "a", "-c", "-1"}, NotARange("--critical", "-1")},
      {{"-H", "a", "-c", "20:10"}, NotARange("--critical", "20:10")},
      {{"-H", "a", "-w", "1\n|x=1"}, NotARange("--warning", "1\\n\\x7Cx=1")},
      {{"-H", "a", "-t", "0"},
       "OMBREL UNKNOWN - check_ombrel: --timeout: '0' is not a time from 0.001 to 3600 s " "(a number of seconds, or with a unit: 500ms, 2s, 1m)" +
           kTry},
      {{"-H", "a", "-t", "1.5ms"},
       "OMBREL UNKNOWN - check_ombrel: --timeout: '1.5ms' is not a whole number of milliseconds" +
           kTry},
      {{"-H", "a", "extra"}, "OMBREL UNKNOWN - check_ombrel: unexpected argument 'extra'" + kTry},
      {{"-H", "a", "-s", ""}, "OMBREL UNKNOWN - check_ombrel: --send: the command is empty" + kTry},
      {{"-H", "a", "-s", std::string(74, 'X')},
       "OMBREL UNKNOWN - check_ombrel: --send: the command is longer than 73 characters" + kTry},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    RunResult run = RunWithArgs(CheckPath(), dir.path(), c.args);
    EXPECT_EQ(run.exit.status, 3);
    EXPECT_EQ(run.output, c.output);
    EXPECT_EQ(run.errors, "");
  }
}

// As the Monitoring Plugins' own: --help and --version are UNKNOWN (3) too.
TEST(CheckOmbrelTest, HelpAndVersion) {
  TempDir dir;
  for (const char* option : {"-h", "--help"}) {
    RunResult run = RunWithArgs(CheckPath(), dir.path(), {option});
    EXPECT_EQ(run.exit.status, 3);
    EXPECT_EQ(run.output.rfind("usage: check_ombrel [-f DEVLIST] -H NAME", 0), 0u) << run.output;
  }
  for (const char* option : {"-V", "--version"}) {
    RunResult run = RunWithArgs(CheckPath(), dir.path(), {option});
    EXPECT_EQ(run.exit.status, 3);
    EXPECT_EQ(run.output, std::string("check_ombrel ") + OMBREL_VERSION + "\n");
  }
}

TEST(CheckOmbrelTest, HostilePayloadStaysOnItsLine) {
  TempDir dir;
  FakeDevice device(FakeDevice::Answering("up\n| time=0s;;;0; \x1b[2J"), FreeUdpPort());
  dir.Write("devlist.txt", "dev " + std::string(DeviceAddress()) + " " +
                               std::to_string(device.rport()) + " " +
                               std::to_string(device.wport()) + "\n");
  RunResult run = RunWithArgs(CheckPath(), dir.path(), {"-f", "devlist.txt", "-H", "dev"});
  EXPECT_EQ(run.exit.status, 0);
  EXPECT_TRUE(std::regex_match(
      run.output, std::regex("OMBREL OK - dev answered \"up\\\\n\\\\x7C time=0s;;;0; \\\\x1B\\[2J\" "
                             "in [0-9.]+ s \\| time=[0-9.]+s;;;0;\n")))
      << run.output;
  std::string state, performance;
  ASSERT_TRUE(PluginLineGrammar(run.output, &state, &performance)) << run.output;
  EXPECT_EQ(performance.find("time="), 0u);
}

// A fake device that answers `payload` at once, in `dir`'s devlist.txt as "dev".
std::unique_ptr<FakeDevice> DeviceAnswering(const TempDir& dir, const std::string& payload) {
  auto device = std::make_unique<FakeDevice>(FakeDevice::Answering(payload), FreeUdpPort());
  dir.Write("devlist.txt", "dev " + std::string(DeviceAddress()) + " " +
                               std::to_string(device->rport()) + " " +
                               std::to_string(device->wport()) + "\n");
  return device;
}

TEST(CheckOmbrelTest, WarningAndCriticalTakeRanges) {
  TempDir dir;
  std::unique_ptr<FakeDevice> device = DeviceAnswering(dir, "up");
  // The fake device answers at once, far below a second.
  const std::string kTime = "[0-9]+(\\.[0-9]+)? s";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string line;  // a regular expression
  } cases[] = {
      {{"-w", "10", "-c", "20"}, 0, "OMBREL OK - dev answered \"up\" in " + kTime +
                                        " \\| time=[0-9.]+s;10;20;0;\n"},
      {{"-w", "~:10", "-c", "@30:40"}, 0, "OMBREL OK - .* \\| time=[0-9.]+s;~:10;@30:40;0;\n"},
      {{"-w", "10:"}, 1, "OMBREL WARNING - dev answered \"up\" in " + kTime +
                             ", faster than 10 s \\| time=[0-9.]+s;10:;;0;\n"},
      {{"-w", "10:", "-c", "5:10"}, 2, "OMBREL CRITICAL - dev answered \"up\" in " + kTime +
                                           ", outside 5 to 10 s \\| time=[0-9.]+s;10:;5:10;0;\n"},
      {{"-c", "@0:10"}, 2, "OMBREL CRITICAL - dev answered \"up\" in " + kTime +
                               ", at most 10 s \\| time=[0-9.]+s;;@0:10;0;\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> args{"-f", "devlist.txt", "-H", "dev"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult run = RunWithArgs(CheckPath(), dir.path(), args);
    EXPECT_EQ(run.exit.status, c.status);
    EXPECT_TRUE(std::regex_match(run.output, std::regex(c.line))) << run.output;
    std::string state, performance;
    EXPECT_TRUE(PluginLineGrammar(run.output, &state, &performance)) << run.output;
  }
}

// Nagios keeps the first 8 KB of a plugin's output: the line stays within
// 1,000 bytes, the verdict's reason and the performance data whole.
TEST(CheckOmbrelTest, LongPayloadsAndNamesLeaveTheLineWithinItsBound) {
  TempDir dir;
  std::unique_ptr<FakeDevice> device = DeviceAnswering(dir, std::string(65500, 'p'));
  const std::string cut = "\xe2\x80\xa6";
  RunResult run = RunWithArgs(CheckPath(), dir.path(),
                              {"-f", "devlist.txt", "-H", "dev", "-e", std::string(100000, 'e')});
  EXPECT_EQ(run.exit.status, 2);
  std::string line = run.output.substr(0, run.output.find('\n') + 1);
  EXPECT_LE(line.size(), 1001u);
  EXPECT_TRUE(std::regex_match(
      line, std::regex("OMBREL CRITICAL - dev answered \"p{200}" + cut +
                       "\", which does not hold \"e+" + cut + "\" \\| time=[0-9.]+s;;;0;\n")))
      << line;
  std::string state, performance;
  EXPECT_TRUE(PluginLineGrammar(run.output, &state, &performance)) << run.output;
  // A name of 100 KB is cut where it is echoed.
  RunResult unknown = RunWithArgs(CheckPath(), dir.path(),
                                  {"-f", "devlist.txt", "-H", std::string(100000, 'n')});
  EXPECT_EQ(unknown.exit.status, 3);
  EXPECT_EQ(unknown.output, "OMBREL UNKNOWN - no device in 'devlist.txt' is named '" +
                                std::string(200, 'n') + cut + "'\n");
}

TEST(CheckOmbrelTest, PortsInUseForTheWholeTimeoutAreUnknown) {
  TempDir dir;
  int wport = FreeUdpPort();
  // Another program holds the reply port alone, as a console would, for longer than -t.
  int holder = BoundUdpSocket("0.0.0.0", wport);
  ASSERT_GE(holder, 0);
  dir.Write("devlist.txt", "dev " + std::string(DeviceAddress()) + " " +
                               std::to_string(FreeUdpPort()) + " " + std::to_string(wport) + "\n");
  RunResult run =
      RunWithArgs(CheckPath(), dir.path(), {"-f", "devlist.txt", "-H", "dev", "-t", "1"});
  CloseUdpSocket(holder);
  EXPECT_EQ(run.exit.status, 3);
  EXPECT_EQ(run.output.rfind("OMBREL UNKNOWN - cannot open reply port " + std::to_string(wport) +
                                 " (WPORT of 'dev'): ",
                             0),
            0u)
      << run.output;
}

// A monitoring system checks the devices of a site at once, and they
// share their ports: each check waits for the reply port, held alone while
// another check's slow reply is awaited, and none is UNKNOWN.
TEST(CheckOmbrelTest, ChecksOfDevicesSharingPortsAtOnce) {
  SKIP_UNDER_WINE_FOR_LOOPBACK();
  TempDir dir;
  constexpr int kDevices = 4;
  SimulatedFleet sim(dir, kDevices, {"--delay", "200"});
  std::vector<std::unique_ptr<ChildProcess>> checks;
  for (const std::string& name : sim.names())
    checks.push_back(std::make_unique<ChildProcess>(
        CheckPath(), dir.path(),
        std::vector<std::string>{"-f", "devlist.txt", "-H", name, "-w", "30", "-t", "30"}));
  for (int i = 0; i < kDevices; ++i) {
    SCOPED_TRACE(sim.names()[i]);
    checks[i]->ReadToEnd(seconds(60));
    EXPECT_EQ(checks[i]->Wait(seconds(10)).status, 0);
    EXPECT_EQ(checks[i]->output().rfind("OMBREL OK - " + sim.names()[i] + " answered ", 0), 0u)
        << checks[i]->output();
  }
}

}  // namespace
