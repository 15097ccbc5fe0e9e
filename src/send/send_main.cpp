// ombrel-send: sends commands to one device or a fleet of them from a
// script, and prints each reply's payload on a line of its own.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <nlohmann/json.hpp>
#include <memory>
#include <string>
#include <vector>

#include "command_line.h"
#include "input_line.h"
#include "device_list.h"
#include "exchange_engine.h"
#include "listed_target.h"
#include "exchange_series.h"
#include "link_text.h"
#include "terminal.h"
#include "terminal_text.h"
#include "steady_clock.h"
#include "udp_channel.h"
#include "udp_transport.h"

namespace {

constexpr char kUsage[] =
    "usage: ombrel-send [OPTIONS] DEVICE [COMMAND...]\n"
    "       ombrel-send [OPTIONS] --list [DEVICE]\n"
    "Sends each COMMAND to each device that DEVICE names, all devices at once,\n"
    "and prints each reply's payload on a line of its own. DEVICE is a NAME in\n"
    "the device list or a shell pattern ('lab-*', '*'). Without COMMAND, the\n"
    "commands are read from standard input, one per line, each sent as it is\n"
    "read. Options may stand anywhere; a COMMAND that begins with '-' goes\n"
    "after '--'.\n"
    "\n"
    "  -f, --devlist FILE   the device list (default devlist.txt)\n"
    "  -t, --timeout MS     reply timeout per frame (default 4000)\n"
    "  -r, --retries N      resend a frame that got no reply up to N times (default 0)\n"
    "      --rate N         send at most N frames a second in all (default 0: no limit)\n"
    "  -c, --count N        each COMMAND N times to each device (1-1000000), then a\n"
    "                       summary line per device on standard error\n"
    "  -p, --period MS      with -c, MS milliseconds from the start of one exchange\n"
    "                       with a device to the next (default 1000)\n"
    "      --json           one JSON object per exchange instead of payload lines\n"
    "      --list           print the devices DEVICE names (default all), send nothing\n"
    "      --help           show this help\n"
    "      --version        show the version\n"
    "\n"
    "Exit status: 0 every exchange answered and checked; 1 some got no reply or\n"
    "could not be sent; 2 nothing was sent; 3 all answered, some failed a check.\n";
static_assert(kDefaultReplyTimeoutMs == 4000, "the usage names the default timeout");

struct SendOptions {
  std::string devlist = "devlist.txt";
  EngineSettings engine;
  bool json = false;
  bool list = false;
  std::string pattern;
  std::vector<std::string> commands;
  bool commandsFromInput = false;
  int count = 0;            ///< -c: exchanges of each command with each device; 0: once, no summary
  long long periodMs = -1;  ///< -p: from one exchange's start to the next; -1: not given
};

constexpr long long kDefaultPeriodMs = 1000;

constexpr Program kSend{"ombrel-send", kUsage};

// The long options without a short one.
enum { kJson = 1, kRate, kList };

// Applies one option; false when there is no such option.
bool ApplyOption(SendOptions* options, int choice, const char* value) {
  switch (choice) {
    case 'f':
      options->devlist = value;
      return true;
    case 't':
      options->engine.timeoutMs = static_cast<int>(NumberOption(kSend, "--timeout", value, 1, kLongestWaitMs));
      return true;
    case 'r':
      options->engine.retries = static_cast<int>(NumberOption(kSend, "--retries", value, 0, 100));
      return true;
    case 'c':
      options->count = static_cast<int>(NumberOption(kSend, "--count", value, 1, 1000000));
      return true;
    case 'p':
      options->periodMs = NumberOption(kSend, "--period", value, 0, kLongestWaitMs);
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
    default:
      return false;
  }
}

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
      {"help", no_argument, nullptr, kHelpOption},
      {"version", no_argument, nullptr, kVersionOption},
      {nullptr, 0, nullptr, 0},
  };
  optind = RunOptions(kSend, argc, argv, "f:t:r:c:p:", kOptions, [&options](int choice, const char* value) {
    return ApplyOption(&options, choice, value);
  });
  if (options.periodMs >= 0 && options.count == 0) UsageFail(kSend, "--period needs --count");
  if (options.periodMs < 0) options.periodMs = kDefaultPeriodMs;
  if (options.list) {
    if (argc - optind > 1) UsageFail(kSend, "--list takes one DEVICE at most, and no COMMAND");
    options.pattern = optind < argc ? argv[optind] : "*";
    return options;
  }
  if (optind >= argc) UsageFail(kSend, "no DEVICE given");
  options.pattern = argv[optind++];
  for (; optind < argc; ++optind) options.commands.emplace_back(argv[optind]);
  options.commandsFromInput = options.commands.empty();
  return options;
}

// Why `command` cannot go out, or empty when it can.
std::string CommandFault(std::string_view command) {
  if (command.find('\0') != std::string_view::npos) return "holds a NUL byte";
  if (command.size() > kMaxCommandLength)
    return "is longer than " + std::to_string(kMaxCommandLength) + " characters";
  return {};
}

// Commands from the arguments are all checked before any goes out.
void CheckArguments(const SendOptions& options) {
  for (std::size_t i = 0; i < options.commands.size(); ++i) {
    std::string fault = CommandFault(options.commands[i]);
    if (!fault.empty()) Fail(kSend, "command " + std::to_string(i + 1) + " " + fault);
  }
}

// The records whose NAME the pattern matches, the first record of each
// name only, in device-list order.
std::vector<DeviceEntry> MatchDevices(const SendOptions& options) {
  DeviceList list = ReadDeviceList(options.devlist);
  if (list.fault == DeviceListFault::kCannotOpen)
    Fail(kSend, list.error +
         "\nName the device list with -f FILE (default: devlist.txt in the working directory).");
  if (list.fault != DeviceListFault::kNone) Fail(kSend, list.error);
  std::vector<DeviceEntry> matched = PickDevices(std::move(list.entries), options.pattern, true);
  if (!matched.empty()) return matched;
  std::string none = "no device in '" + VisibleText(options.devlist) + "' matches '" +
                     VisibleText(options.pattern) + "'";
  if (options.list) Fail(kSend, none);
  std::string flag = options.devlist == "devlist.txt" ? "" : " -f " + VisibleText(options.devlist);
  Fail(kSend, none + "\nTry 'ombrel-send" + flag + " --list' to see the names it holds.");
}

// --list: the matched records, one tab-separated row each.
int ListMatches(const SendOptions& options) {
  bool escape = IsTerminal(StdStream::kOutput);
  for (const DeviceEntry& entry : MatchDevices(options)) {
    std::string row;
    for (const std::string* token : {&entry.name, &entry.ipAddress, &entry.rport, &entry.wport})
      row += (row.empty() ? "" : "\t") + (escape ? VisibleText(*token) : *token);
    row += "\n";
    std::fwrite(row.data(), 1, row.size(), stdout);
  }
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}

// The devices the pattern names, each record whole and at an address and
// reply port of its own.
std::vector<TargetDevice> ChooseDevices(const SendOptions& options) {
  std::vector<DeviceEntry> entries = MatchDevices(options);
  std::vector<TargetDevice> devices;
  devices.reserve(entries.size());
  for (const DeviceEntry& entry : entries) {
    TargetDevice device;
    std::string why;
    if (!ListedTarget(entry, options.devlist, &device, &why)) Fail(kSend, why);
    devices.push_back(std::move(device));
  }
  // Replies are told apart by their source address and the port they come to.
  std::size_t first = 0, second = 0;
  if (FindReplyClash(devices, &first, &second))
    Fail(kSend, ReplyClashText(devices, first, second) + ": their replies could not be told apart");
  return devices;
}

// Opens every port the devices use before anything is sent; on failure
// closes what it opened (at the file limit, the exit path may need one).
std::unique_ptr<UdpTransport> OpenTransportOrFail(const std::vector<TargetDevice>& devices,
                                                  TransportNotice notice) {
  auto transport = std::make_unique<UdpTransport>(std::move(notice));
  int status = transport->Open();
  if (status < 0) {
    transport.reset();
    Fail(kSend, "cannot wait for replies: " + std::string(UDPStatusText(status)));
  }
  for (const TargetDevice& device : devices) {
    std::string why;
    int port = 0;
    status = transport->OpenPortsAt(device, &why, &port);
    if (status >= 0) continue;
    transport.reset();
    std::string hint = status == -EMFILE ? "\nEach port the devices use takes an open file: raise "
                                           "the limit on open files (ulimit -n)."
                                         : "";
    Fail(kSend, "cannot open port " + std::to_string(port) + ": " + UDPStatusText(status) + hint);
  }
  return transport;
}

// Bytes as the characters of the same numbers, so that JSON carries every payload.
std::string CodePoints(const std::string& bytes) {
  std::string text;
  for (unsigned char byte : bytes) {
    if (byte < 0x80) {
      text += static_cast<char>(byte);
    } else {
      text += static_cast<char>(0xC0 | (byte >> 6));
      text += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return text;
}

struct Output {
  const SendOptions* options;
  const std::vector<TargetDevice>* devices;
  bool escapeOut;  // standard output is a terminal
  bool escapeErr;  // standard error is a terminal
  bool noReply = false;
  bool checkFailed = false;
  std::vector<SeriesTally> tallies;  // with -c, one a device
};

std::string Shown(const std::string& bytes, bool escape) {
  return escape ? VisibleText(bytes) : bytes;
}

void PrintNotice(const Output& out, int device, const std::string& text) {
  std::string who = device < 0 ? "ombrel-send" : Shown((*out.devices)[device].name, out.escapeErr);
  std::fprintf(stderr, "%s: %s\n", who.c_str(), Shown(text, out.escapeErr).c_str());
}

// One JSON object as a line of standard output.
void WriteJsonLine(const nlohmann::ordered_json& object) {
  std::string line = object.dump(-1, ' ', true);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

// Flushes standard output; a failure ends the program with status 1.
void FlushOutputOrFail() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout))
    Fail(kSend, std::string("standard output: ") + std::strerror(errno), 1);
}

// When the exchange ended, as RFC 3339 UTC with milliseconds.
std::string Rfc3339(long long unixMs) {
  std::time_t seconds = static_cast<std::time_t>(unixMs / 1000);
  std::tm utc{};
  if (const std::tm* parts = std::gmtime(&seconds)) utc = *parts;
  char text[40];
  std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(unixMs % 1000));
  return text;
}

void PrintJson(const TargetDevice& device, const std::string& command,
               const ExchangeOutcome& outcome) {
  nlohmann::ordered_json object;
  object["device"] = CodePoints(device.name);
  object["address"] = CodePoints(device.address);
  object["command"] = CodePoints(command);
  object["letter"] =
      outcome.letter != 0 ? nlohmann::ordered_json(std::string(1, outcome.letter)) : nullptr;
  object["ok"] = outcome.answered;
  object["payload"] =
      outcome.answered ? nlohmann::ordered_json(CodePoints(outcome.payload)) : nullptr;
  object["letter_ok"] = outcome.answered ? nlohmann::ordered_json(outcome.letterOk) : nullptr;
  object["checksum_ok"] = outcome.answered ? nlohmann::ordered_json(outcome.checksumOk) : nullptr;
  object["elapsed_ms"] = outcome.elapsedMs;
  object["time"] = Rfc3339(outcome.endedUnixMs);
  if (!outcome.answered) object["error"] = outcome.error;
  WriteJsonLine(object);
}

// -c: one device's summary as a JSON object of its own.
void PrintSummaryJson(const TargetDevice& device, const SeriesTally& tally) {
  auto ms = [&tally](long long us) {
    return tally.Answered() > 0 ? nlohmann::ordered_json(static_cast<double>(us) / 1000) : nullptr;
  };
  nlohmann::ordered_json object;
  object["device"] = CodePoints(device.name);
  object["sent"] = tally.Exchanges() - tally.NotSent();
  object["received"] = tally.Answered();
  object["not_sent"] = tally.NotSent();
  object["loss_percent"] = tally.LossPercent();
  object["min_ms"] = ms(tally.MinUs());
  object["avg_ms"] = ms(tally.AvgUs());
  object["max_ms"] = ms(tally.MaxUs());
  WriteJsonLine(object);
}

// Prints the outcomes of `command` at every device and flushes them out.
void PrintCommand(Output* out, const std::string& command,
                  const std::vector<ExchangeOutcome>& outcomes) {
  const std::vector<TargetDevice>& devices = *out->devices;
  for (std::size_t d = 0; d < outcomes.size(); ++d) {
    const ExchangeOutcome& outcome = outcomes[d];
    if (!outcome.answered) out->noReply = true;
    if (outcome.answered && !(outcome.letterOk && outcome.checksumOk)) out->checkFailed = true;
    if (out->options->json) {
      PrintJson(devices[d], command, outcome);
    } else if (outcome.answered) {
      std::string line = devices.size() > 1 ? Shown(devices[d].name, out->escapeOut) + "\t" : "";
      line += Shown(outcome.payload, out->escapeOut) + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
    }
  }
  FlushOutputOrFail();
}

int ExitStatus(const Output& out) {
  if (out.noReply) return 1;
  return out.checkFailed ? 3 : 0;
}

// The exchanges of one list of commands, printed exchange by exchange once
// every device has done one: the commands in turn, -c times over, each
// device's next exchange handed to the engine when the one before is done.
struct Batch {
  Output* out;
  ExchangeEngine* engine;
  const std::vector<std::string>* commands;
  std::size_t perDevice;  // exchanges with each device
  long long firstMs;      // when the first exchange began
  std::deque<std::vector<ExchangeOutcome>> outcomes;  // by exchange, from `printed` on
  std::deque<std::size_t> doneCount;                  // the same
  std::size_t printed = 0;
};

void Record(Batch* batch, std::size_t index, const ExchangeOutcome& outcome);

// Exchange `slot` with `device`: with -c, a new letter each time, no
// earlier than its time in the series and done by the next one's time.
void SubmitSlot(Batch* batch, std::size_t device, std::size_t slot) {
  const SendOptions& options = *batch->out->options;
  std::size_t devices = batch->out->devices->size();
  ExchangeRequest request;
  request.device = device;
  request.command = (*batch->commands)[slot % batch->commands->size()];
  if (options.count > 0) {
    // Each waits until the next one's time, the last (and all, back to back) its timeout.
    bool last = slot + 1 == batch->perDevice;
    SeriesSlot times = SeriesSlotAt(batch->firstMs, static_cast<int>(slot), options.periodMs,
                                    last || options.periodMs == 0 ? -1 : options.periodMs);
    request.notBeforeMs = times.notBeforeMs;
    request.deadlineMs = times.deadlineMs;
  }
  // Two words, which std::function holds without allocating.
  request.done = [batch, index = slot * devices + device](const ExchangeOutcome& outcome) {
    Record(batch, index, outcome);
  };
  batch->engine->Submit(std::move(request));
}

// Keeps the outcome of exchange `index` (exchange by exchange, device by
// device), prints every exchange now done at all devices, and hands over
// the device's next.
void Record(Batch* batch, std::size_t index, const ExchangeOutcome& outcome) {
  std::size_t devices = batch->out->devices->size();
  std::size_t slot = index / devices;
  std::size_t device = index % devices;
  if (!batch->out->tallies.empty()) batch->out->tallies[device].Add(outcome);
  std::size_t at = slot - batch->printed;
  for (std::size_t more = batch->outcomes.size(); more <= at; ++more) {
    batch->outcomes.emplace_back(devices);
    batch->doneCount.push_back(0);
  }
  batch->outcomes[at][device] = outcome;
  ++batch->doneCount[at];
  while (!batch->doneCount.empty() && batch->doneCount.front() == devices) {
    const std::string& command = (*batch->commands)[batch->printed % batch->commands->size()];
    PrintCommand(batch->out, command, batch->outcomes.front());
    batch->outcomes.pop_front();
    batch->doneCount.pop_front();
    ++batch->printed;
  }
  if (slot + 1 < batch->perDevice) SubmitSlot(batch, device, slot + 1);
}

// Sends `commands` to every device, each device's in order and at its own
// pace, with -c each that many times over.
void SendAll(Output* out, ExchangeEngine* engine, const std::vector<std::string>& commands) {
  std::size_t rounds = out->options->count > 0 ? static_cast<std::size_t>(out->options->count) : 1;
  Batch batch{out, engine, &commands, commands.size() * rounds, SystemClock().NowMs(), {}, {}};
  for (std::size_t d = 0; d < out->devices->size(); ++d) SubmitSlot(&batch, d, 0);
  engine->Run();
}

// A round trip in milliseconds as fping writes one: two decimals below
// 10 ms, one below 100 ms, none above.
std::string FpingMs(long long us) {
  double ms = static_cast<double>(us) / 1000;
  char text[32];
  // By the value as rounded, so that 9.996 is "10.0", not "10.00".
  std::snprintf(text, sizeof text, ms < 9.995 ? "%.2f" : ms < 99.95 ? "%.1f" : "%.0f", ms);
  return text;
}

// -c: each device's summary, in fping's -c layout on standard error (names
// padded to the longest), or as one JSON object each on standard output.
void PrintSummaries(const Output& out) {
  const std::vector<TargetDevice>& devices = *out.devices;
  std::size_t width = 0;
  for (const TargetDevice& device : devices)
    width = std::max(width, Shown(device.name, out.escapeErr).size());
  for (std::size_t d = 0; d < devices.size(); ++d) {
    const SeriesTally& tally = out.tallies[d];
    if (out.options->json) {
      PrintSummaryJson(devices[d], tally);
      continue;
    }
    std::string name = Shown(devices[d].name, out.escapeErr);
    name.resize(width, ' ');
    std::string line = name + " : xmt/rcv/%loss = " +
                       std::to_string(tally.Exchanges() - tally.NotSent()) + "/" +
                       std::to_string(tally.Answered()) + "/" +
                       std::to_string(static_cast<int>(tally.LossPercent())) + "%";
    if (tally.Answered() > 0)
      line += ", min/avg/max = " + FpingMs(tally.MinUs()) + "/" + FpingMs(tally.AvgUs()) + "/" +
              FpingMs(tally.MaxUs());
    // Exchanges whose frame never went out are not losses: they are told apart.
    if (tally.NotSent() > 0) line += ", " + std::to_string(tally.NotSent()) + " not sent";
    line += "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  FlushOutputOrFail();
}

// A line of standard input that cannot go out: said on standard error,
// and in JSON an unsent exchange at every device, so that a reader that
// waits for one object a device and line is not left waiting.
void RefuseLine(Output* out, std::size_t number, const std::string& line,
                const std::string& fault) {
  std::string text =
      "line " + std::to_string(number) + " of standard input " + fault + ", not sent";
  PrintNotice(*out, -1, "ERROR: " + text);
  ExchangeOutcome unsent;
  unsent.error = text;
  unsent.endedUnixMs = UnixTimeMs();
  PrintCommand(out, line, std::vector<ExchangeOutcome>(out->devices->size(), unsent));
}

// Commands from standard input, by the console's line rules, each sent to
// every device as soon as it is read and printed before the next is read.
void SendInputLines(Output* out, ExchangeEngine* engine) {
  LineBuffer line;
  std::size_t length = 0;
  LineStatus status;
  for (std::size_t number = 1; (status = ReadInputLine(stdin, line, &length)) != LineStatus::kEnd;
       ++number) {
    std::vector<std::string> command{std::string(line, length)};
    std::string fault = status == LineStatus::kTooLong
                            ? "is longer than " + std::to_string(kMaxLineLength) + " characters"
                            : CommandFault(command[0]);
    if (fault.empty()) {
      SendAll(out, engine, command);
    } else {
      RefuseLine(out, number, command[0], fault);
    }
  }
  if (std::ferror(stdin)) Fail(kSend, std::string("standard input: ") + std::strerror(errno));
}

}  // namespace

int main(int argc, char** argv) {
  SetBinaryStdio();
  SendOptions options = ParseOptions(argc, argv);
  if (options.list) return ListMatches(options);
  CheckArguments(options);
  std::vector<TargetDevice> devices = ChooseDevices(options);
  Output out{&options, &devices, IsTerminal(StdStream::kOutput), IsTerminal(StdStream::kError),
             false, false, {}};
  if (options.count > 0) out.tallies.resize(devices.size());
  auto notice = [&out](int device, const std::string& text) { PrintNotice(out, device, text); };
  std::unique_ptr<UdpTransport> transport =
      OpenTransportOrFail(devices, [&notice](const std::string& text) { notice(-1, text); });
  ExchangeEngine engine(transport.get(), &SystemClock(), options.engine, notice);
  for (const TargetDevice& device : devices) engine.AddDevice(device);
  if (options.commandsFromInput) {
    SendInputLines(&out, &engine);
  } else {
    SendAll(&out, &engine, options.commands);
  }
  if (options.count > 0) PrintSummaries(out);
  return ExitStatus(out);
}
