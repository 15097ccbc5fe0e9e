#include "send_report.h"

#include <cstdio>
#include <set>

#include "terminal_text.h"

namespace {

// A count in fping's -s layout: right-aligned in seven columns.
std::string CountLine(long long count, const char* what) {
  char text[96];
  std::snprintf(text, sizeof text, "%7lld %s\n", count, what);
  return text;
}

std::string RoundTripLine(long long us, const char* which) {
  char text[96];
  std::snprintf(text, sizeof text, " %.2f ms (%s round trip time)\n",
                static_cast<double>(us) / 1000, which);
  return text;
}

// The most reply ports a hint names before "and more".
constexpr std::size_t kHintPorts = 4;

}  // namespace

void CountOutcome(RunReport* report, std::size_t device, const ExchangeOutcome& outcome) {
  report->total.Add(outcome);
  if (outcome.end == ExchangeEnd::kNoReply) ++report->timedOut;
  if (outcome.answered && device < report->answered.size()) report->answered[device] = true;
}

std::string DeviceNames(const RunReport& report, const std::vector<TargetDevice>& devices,
                        bool alive, bool escape) {
  std::string text;
  for (std::size_t d = 0; d < devices.size() && d < report.answered.size(); ++d) {
    if (report.answered[d] != alive) continue;
    text += (escape ? VisibleText(devices[d].name) : devices[d].name) + "\n";
  }
  return text;
}

std::string StatsText(const RunReport& report, std::size_t deviceCount, long long elapsedUs) {
  std::size_t alive = 0;
  for (bool answered : report.answered) alive += answered ? 1 : 0;
  const SeriesTally& total = report.total;
  std::string text = "\n" + CountLine(static_cast<long long>(deviceCount), "devices") +
                     CountLine(static_cast<long long>(alive), "alive") +
                     CountLine(static_cast<long long>(deviceCount - alive), "unreachable") +
                     CountLine(static_cast<long long>(report.badRecords), "bad records") + "\n" +
                     CountLine(report.timedOut, "timeouts (waiting for response)") +
                     CountLine(total.Exchanges() - total.NotSent(), "commands sent") +
                     CountLine(total.NotSent(), "commands not sent") +
                     CountLine(total.Answered(), "replies received") + "\n";
  if (total.Answered() > 0)
    text += RoundTripLine(total.MinUs(), "min") + RoundTripLine(total.AvgUs(), "avg") +
            RoundTripLine(total.MaxUs(), "max");
  char elapsed[64];
  std::snprintf(elapsed, sizeof elapsed, " %12.3f sec (elapsed real time)\n",
                static_cast<double>(elapsedUs) / 1e6);
  return text + elapsed;
}

bool NoReplyAtAll(const RunReport& report) {
  const SeriesTally& total = report.total;
  return total.Exchanges() > 0 && total.Answered() == 0 && total.NotSent() == 0 &&
         report.timedOut == total.Exchanges();
}

std::string FirewallHint(const std::vector<TargetDevice>& devices) {
  std::set<int> ports;
  for (const TargetDevice& device : devices) ports.insert(device.wport);
  std::string list;
  std::size_t named = 0;
  for (int port : ports) {
    if (named++ == kHintPorts) {
      list += " and more";
      break;
    }
    list += (list.empty() ? "" : ", ") + std::to_string(port);
  }
  return std::string("hint: no reply came at all; replies come to UDP port") +
         (ports.size() > 1 ? "s " : " ") + list +
         " (WPORT), not to the port a frame left from, and a firewall may drop them: see "
         "FIREWALLS in ombrel-send(1), or docs/troubleshooting.md";
}
