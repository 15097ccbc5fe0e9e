#include "check_options.h"

#include "duration_text.h"
#include "frame_protocol.h"
#include "plugin_line.h"

namespace {

constexpr char kUsage[] =
    "usage: check_ombrel [-f DEVLIST] -H NAME [-s COMMAND] [-e TEXT] [-w RANGE]\n"
    "                    [-c RANGE] [-t SECONDS]\n"
    "A monitoring plugin (Nagios, Icinga, Naemon): sends COMMAND to the device\n"
    "NAME once and prints one line with the verdict, the reply's payload and its\n"
    "time as performance data.\n"
    "\n"
    "  -f, --devlist FILE     the device list (default /etc/ombrel/devlist.txt)\n"
    "  -H, --hostname NAME    the device's NAME in the device list\n"
    "  -s, --send COMMAND     the command to send (default RXR)\n"
    "  -e, --expect TEXT      the payload must hold TEXT, else CRITICAL\n"
    "  -w, --warning RANGE    a reply whose time RANGE alerts on is WARNING\n"
    "  -c, --critical RANGE   a reply whose time RANGE alerts on is CRITICAL\n"
    "  -t, --timeout SECONDS  how long to wait for the reply (default 10; 500ms, 2s)\n"
    "  -h, --help             show this help\n"
    "  -V, --version          show the version\n"
    "\n"
    "Exit status: 0 OK, 1 WARNING, 2 CRITICAL (no reply, a reply that failed\n"
    "its letter or checksum check, a payload without TEXT, a reply slower than\n"
    "-c), 3 UNKNOWN (bad usage, no such device, ports that cannot be opened;\n"
    "--help and --version too, as with every monitoring plugin).\n"
    "\n"
    "A RANGE is in seconds, in the Monitoring Plugins' form: 10 alerts above\n"
    "10 s, 10: below 10 s, ~:10 above 10 s, 10:20 outside 10 to 20 s, @10:20\n"
    "inside 10 to 20 s (ends included).\n";

constexpr long long kMicroseconds = 1000000;
constexpr long long kMaxSeconds = 3600;

// A range of seconds from an option, as ParseNagiosRange reads it; else bad usage.
NagiosRange RangeOption(const char* option, const char* value) {
  NagiosRange range;
  if (!ParseNagiosRange(value, kMaxSeconds * kMicroseconds, &range))
    UsageFail(kCheck, std::string(option) + ": '" + PluginText(Echoed(value)) +
                          "' is not a range of seconds up to " + std::to_string(kMaxSeconds) +
                          " (10, 10:, ~:10, 10:20 or @10:20)");
  return range;
}

// Applies one option; false when there is no such option.
bool ApplyCheckOption(CheckOptions* options, int choice, const char* value) {
  CheckLimits& limits = options->limits;
  switch (choice) {
    case 'f':
      options->devlist = value;
      return true;
    case 'H':
      limits.device = value;
      return true;
    case 's':
      options->command = value;
      return true;
    case 'e':
      limits.expecting = true;
      limits.expect = value;
      return true;
    case 'w':
      limits.warning = RangeOption("--warning", value);
      return true;
    case 'c':
      limits.critical = RangeOption("--critical", value);
      return true;
    case 't':
      // Seconds, as every plugin's -t takes them; a unit may say otherwise.
      limits.timeoutUs = DurationOption(kCheck, "--timeout", value,
                                        {kMicroseconds, 1000, 1000, kMaxSeconds * kMicroseconds});
      return true;
    case 'h':
      ShowHelp(kCheck);
    case 'V':
      ShowVersion(kCheck);
    default:
      return false;
  }
}

// What the options cannot be together, checked once all are read.
void CheckTogether(const CheckOptions& options, int argc, char** argv, int first) {
  if (first < argc) UsageFail(kCheck, "unexpected argument '" + std::string(argv[first]) + "'");
  if (options.limits.device.empty()) UsageFail(kCheck, "no device given (-H NAME)");
  if (options.command.empty()) UsageFail(kCheck, "--send: the command is empty");
  if (options.command.size() > kMaxCommandLength)
    UsageFail(kCheck, "--send: the command is longer than " + std::to_string(kMaxCommandLength) +
                          " characters");
}

}  // namespace

// --help and --version exit 3 too, as the Monitoring Plugins' do.
const Program kCheck{"check_ombrel", kUsage, "OMBREL UNKNOWN - ", 3, 3};

CheckOptions ParseCheckOptions(int argc, char** argv) {
  CheckOptions options;
  options.limits.timeoutUs = 10 * kMicroseconds;
  static const option kOptions[] = {
      {"devlist", required_argument, nullptr, 'f'},  {"hostname", required_argument, nullptr, 'H'},
      {"send", required_argument, nullptr, 's'},     {"expect", required_argument, nullptr, 'e'},
      {"warning", required_argument, nullptr, 'w'},  {"critical", required_argument, nullptr, 'c'},
      {"timeout", required_argument, nullptr, 't'},  {"help", no_argument, nullptr, kHelpOption},
      {"version", no_argument, nullptr, kVersionOption}, {nullptr, 0, nullptr, 0},
  };
  int first = RunOptions(kCheck, argc, argv, "f:H:s:e:w:c:t:hV", kOptions,
                         [&options](int choice, const char* value) {
                           return ApplyCheckOption(&options, choice, value);
                         });
  CheckTogether(options, argc, argv, first);
  return options;
}
