#include "send_options.h"

#include "duration_text.h"
#include "frame_protocol.h"
#include "name_pattern.h"

namespace {

constexpr char kUsage[] =
    "usage: ombrel-send [OPTIONS] DEVICE [COMMAND...]\n"
    "       ombrel-send [OPTIONS] --list [DEVICE]\n"
    "       ombrel-send --print-frame COMMAND\n"
    "Sends each COMMAND to each device that DEVICE names, all devices at once,\n"
    "and prints each reply's payload on a line of its own. DEVICE is a NAME in\n"
    "the device list or a shell pattern ('lab-*', '*'); for a pattern, each line\n"
    "is NAME<TAB>PAYLOAD, however many devices it matches. Without COMMAND, the\n"
    "commands are read from standard input, one per line, each sent as it is\n"
    "read. Options may stand anywhere; a COMMAND that begins with '-' goes\n"
    "after '--'.\n"
    "\n"
    "  -f, --devlist FILE   the device list (default devlist.txt)\n"
    "  -t, --timeout MS     reply timeout per frame, in ms (default 4000; 500ms, 2s)\n"
    "  -r, --retries N      resend a frame that got no reply up to N times (default 0)\n"
    "      --rate N         send at most N frames a second in all (default 0: no limit)\n"
    "  -c, --count N        each COMMAND N times to each device (1-1000000), then a\n"
    "                       summary line per device on standard error\n"
    "  -p, --period MS      with -c, from the start of one exchange with a device to\n"
    "                       the next, in ms (default 1000; 0.5s)\n"
    "      --json           one JSON object per exchange instead of payload lines\n"
    "      --list           print the devices DEVICE names (default all), send nothing\n"
    "  -a, --alive          at the end, print the devices that answered, one a line,\n"
    "                       instead of the payload lines\n"
    "  -u, --unreach        at the end, print the devices that never answered\n"
    "  -q, --quiet          no payload lines and no per-exchange warnings: the exit\n"
    "                       status, and with -c or -s the summaries, alone\n"
    "  -s, --stats          at the end, the run's counts and round trips on standard\n"
    "                       error, as fping -s writes them\n"
    "      --print-frame CMD  print the datagram that CMD goes out as (letter a), as\n"
    "                       printf and socat take it, and send nothing\n"
    "      --help           show this help\n"
    "      --version        show the version\n"
    "\n"
    "Exit status: 0 every exchange answered and checked; 1 some got no reply or\n"
    "could not be sent; 2 nothing was sent; 3 all answered, some failed a check.\n";
static_assert(kDefaultReplyTimeoutMs == 4000, "the usage names the default timeout");

// The long options without a short one.
enum { kJson = 1, kRate, kList, kPrintFrame };

// Applies one option; false when there is no such option.
bool ApplySendOption(SendOptions* options, int choice, const char* value) {
  switch (choice) {
    case 'f':
      options->devlist = value;
      return true;
    case 't':
      options->engine.timeoutMs = static_cast<int>(
          DurationOption(kSend, "--timeout", value, MillisecondRules(1, kLongestWaitMs)) / 1000);
      return true;
    case 'r':
      options->engine.retries = static_cast<int>(NumberOption(kSend, "--retries", value, 0, 100));
      return true;
    case 'c':
      options->count = static_cast<int>(NumberOption(kSend, "--count", value, 1, 1000000));
      return true;
    case 'p':
      options->periodMs =
          DurationOption(kSend, "--period", value, MillisecondRules(0, kLongestWaitMs)) / 1000;
      return true;
    case kRate:
      options->engine.rate = static_cast<int>(NumberOption(kSend, "--rate", value, 0, 1000000));
      return true;
    case kJson:
      options->json = true;
      return true;
    case kList:
      options->list = true;
      return true;
    case 'a':
      options->alive = true;
      return true;
    case 'u':
      options->unreachable = true;
      return true;
    case 'q':
      options->quiet = true;
      return true;
    case 's':
      options->stats = true;
      return true;
    case kPrintFrame:
      options->printFrame = true;
      options->commands.emplace_back(value);
      return true;
    default:
      return false;
  }
}

}  // namespace

const Program kSend{"ombrel-send", kUsage};

SendOptions ParseOptions(int argc, char** argv) {
  SendOptions options;
  static const option kOptions[] = {
      {"devlist", required_argument, nullptr, 'f'},
      {"timeout", required_argument, nullptr, 't'},
      {"retries", required_argument, nullptr, 'r'},
      {"rate", required_argument, nullptr, kRate},
      {"count", required_argument, nullptr, 'c'},
      {"period", required_argument, nullptr, 'p'},
      {"json", no_argument, nullptr, kJson},
      {"list", no_argument, nullptr, kList},
      {"alive", no_argument, nullptr, 'a'},
      {"unreach", no_argument, nullptr, 'u'},
      {"quiet", no_argument, nullptr, 'q'},
      {"stats", no_argument, nullptr, 's'},
      {"print-frame", required_argument, nullptr, kPrintFrame},
      {"help", no_argument, nullptr, kHelpOption},
      {"version", no_argument, nullptr, kVersionOption},
      {nullptr, 0, nullptr, 0},
  };
  optind = RunOptions(kSend, argc, argv, "f:t:r:c:p:auqs", kOptions, [&options](int choice, const char* value) {
    return ApplySendOption(&options, choice, value);
  });
  if (options.periodMs >= 0 && options.count == 0) UsageFail(kSend, "--period needs --count");
  if (options.json && !options.PayloadLines())
    UsageFail(kSend, "-a, -u and -q do not go with --json");
  if (options.printFrame) {
    if (optind < argc) UsageFail(kSend, "--print-frame takes its COMMAND alone");
    return options;
  }
  if (options.periodMs < 0) options.periodMs = kDefaultPeriodMs;
  if (options.list) {
    if (argc - optind > 1) UsageFail(kSend, "--list takes one DEVICE at most, and no COMMAND");
    options.pattern = optind < argc ? argv[optind] : "*";
    return options;
  }
  if (optind >= argc) UsageFail(kSend, "no DEVICE given");
  options.pattern = argv[optind++];
  options.namedLines = IsNamePattern(options.pattern);
  for (; optind < argc; ++optind) options.commands.emplace_back(argv[optind]);
  options.commandsFromInput = options.commands.empty();
  return options;
}

std::string CommandFault(std::string_view command) {
  if (command.find('\0') != std::string_view::npos) return "holds a NUL byte";
  if (command.size() > kMaxCommandLength)
    return "is longer than " + std::to_string(kMaxCommandLength) + " characters";
  return {};
}

void CheckArguments(const SendOptions& options) {
  for (std::size_t i = 0; i < options.commands.size(); ++i) {
    std::string fault = CommandFault(options.commands[i]);
    if (!fault.empty()) Fail(kSend, "command " + std::to_string(i + 1) + " " + fault);
  }
}
