#include "send_output.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <nlohmann/json.hpp>

#include "frame_protocol.h"
#include "terminal_text.h"

namespace {

class Stdio : public SendStreams {
 public:
  void Out(const std::string& text) override { std::fwrite(text.data(), 1, text.size(), stdout); }
  void Err(const std::string& text) override { std::fwrite(text.data(), 1, text.size(), stderr); }
  void Flush() override {
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
      Fail(kSend, std::string("standard output: ") + std::strerror(errno), 1);
  }
};

// Bytes as the characters of the same numbers, so that JSON carries every payload.
std::string CodePoints(const std::string& bytes) {
  std::string text;
  for (char byte : bytes) {
    int value = std::char_traits<char>::to_int_type(byte);  // 0-255, whatever char's sign
    if (value < 0x80) {
      text += byte;
    } else {
      text += static_cast<char>(0xC0 | (value >> 6));
      text += static_cast<char>(0x80 | (value & 0x3F));
    }
  }
  return text;
}

std::string Shown(const std::string& bytes, bool escape) {
  return escape ? VisibleText(bytes) : bytes;
}

// One JSON object as a line of standard output.
std::string JsonLine(const nlohmann::ordered_json& object) {
  return object.dump(-1, ' ', true) + "\n";
}

void WriteJsonLine(SendStreams* streams, const nlohmann::ordered_json& object) {
  streams->Out(JsonLine(object));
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

std::string JsonText(const TargetDevice& device, const std::string& command,
                     const ExchangeOutcome& outcome) {
  nlohmann::ordered_json object;
  object["device"] = CodePoints(device.name);
  object["address"] = CodePoints(device.Address());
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
  return JsonLine(object);
}

// -c: one device's summary as a JSON object of its own.
void PrintSummaryJson(SendStreams* streams, const TargetDevice& device, const SeriesTally& tally) {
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
  WriteJsonLine(streams, object);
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

// One device's summary line in fping's -c layout, its name padded to `width`.
std::string SummaryLine(std::string name, std::size_t width, const SeriesTally& tally) {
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
  return line + "\n";
}

}  // namespace

SendStreams& StandardStreams() {
  static Stdio streams;
  return streams;
}

void PrintNotice(const SendOutput& out, int device, const std::string& text) {
  if (out.options->quiet && device >= 0) return;
  // The engine's devices are numbered as out.devices holds them, -1 for none.
  std::string who = device < 0 ? "ombrel-send"
                               : Shown((*out.devices)[static_cast<std::size_t>(device)].name,
                                       out.escapeErr);
  // Each part ends at its first NUL byte, as a C string does.
  out.streams->Err(std::string(who.c_str()) + ": " + Shown(text, out.escapeErr).c_str() + "\n");
}

std::string OutcomeText(SendOutput* out, std::size_t device, const std::string& command,
                        const ExchangeOutcome& outcome) {
  CountOutcome(&out->report, device, outcome);
  const TargetDevice& target = (*out->devices)[device];
  if (out->options->json) return JsonText(target, command, outcome);
  if (!outcome.answered || !out->options->PayloadLines()) return {};
  std::string line = out->options->namedLines ? Shown(target.name, out->escapeOut) + "\t" : "";
  return line + Shown(outcome.payload, out->escapeOut) + "\n";
}

void PrintCommand(SendOutput* out, const std::string& command,
                  const std::vector<ExchangeOutcome>& outcomes) {
  for (std::size_t d = 0; d < outcomes.size(); ++d) {
    std::string text = OutcomeText(out, d, command, outcomes[d]);
    if (!text.empty()) out->streams->Out(text);
  }
  out->streams->Flush();
}

void PrintSummaries(const SendOutput& out) {
  const std::vector<TargetDevice>& devices = *out.devices;
  std::size_t width = 0;
  for (const TargetDevice& device : devices)
    width = std::max(width, Shown(device.name, out.escapeErr).size());
  for (std::size_t d = 0; d < devices.size(); ++d) {
    if (out.options->json) {
      PrintSummaryJson(out.streams, devices[d], out.tallies[d]);
    } else {
      out.streams->Err(SummaryLine(Shown(devices[d].name, out.escapeErr), width, out.tallies[d]));
    }
  }
  out.streams->Flush();
}

void StartReport(SendOutput* out) {
  const SendOptions& options = *out->options;
  if (options.alive || options.unreachable || options.stats)
    out->report.answered.resize(out->devices->size());
}

void PrintRunEnd(SendOutput* out, long long elapsedUs) {
  const SendOptions& options = *out->options;
  std::string names;
  if (options.alive) names += DeviceNames(out->report, *out->devices, true, out->escapeOut);
  if (options.unreachable) names += DeviceNames(out->report, *out->devices, false, out->escapeOut);
  out->streams->Out(names);
  out->streams->Flush();
  if (options.stats) out->streams->Err(StatsText(out->report, out->devices->size(), elapsedUs));
  // A person at a terminal, not a script, is the one to tell.
  if (out->escapeErr && !options.json && NoReplyAtAll(out->report))
    PrintNotice(*out, -1, FirewallHint(*out->devices));
}

int PrintFrame(const SendOptions& options, SendStreams* streams) {
  char frame[kFrameBufferSize];
  int size = BuildFrame('a', options.commands.front(), frame);
  streams->Out(VisibleText(std::string_view(frame, static_cast<std::size_t>(size)),
                           VisibleForm::kAscii) +
               "\n");
  streams->Flush();
  return 0;
}

int ExitStatus(const SendOutput& out) {
  const SeriesTally& total = out.report.total;
  if (total.Exchanges() > 0 && total.NotSent() == total.Exchanges()) return 2;
  // A bad record's device is one that nothing could be sent to.
  if (out.report.badRecords > 0 || total.Answered() < total.Exchanges()) return 1;
  return total.LettersOk() && total.ChecksumsOk() ? 0 : 3;
}
