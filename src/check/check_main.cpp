// check_ombrel: a monitoring plugin for Nagios, Icinga and their kin. It
// sends one command to one device and prints one line with the verdict,
// "OMBREL OK - ...", and the reply's time as performance data; the exit
// status is the verdict's number.
#include <cstdio>

#include "check_exchange.h"
#include "check_options.h"
#include "check_verdict.h"
#include "plugin_line.h"
#include "terminal.h"

namespace {

// The verdict on what the check found out.
Verdict Judge(const CheckOptions& options, const CheckRun& run) {
  if (!run.unknown.empty()) return {PluginState::kUnknown, run.unknown};
  return JudgeReply(run.reply, options.limits);
}

// The plugin's line, then the engine's warnings as lines of their own
// (the longer text the monitoring shows beside the verdict). Returns the
// exit status.
int Print(const CheckOptions& options, const CheckRun& run, const Verdict& verdict) {
  std::string performance =
      run.unknown.empty() ? TimePerformance(run.reply, options.limits) : std::string();
  std::string text = PluginLine(verdict.state, verdict.text, performance);
  for (const std::string& notice : run.notices) text += PluginText(notice) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (std::fflush(stdout) != 0) return static_cast<int>(PluginState::kUnknown);
  return static_cast<int>(verdict.state);
}

}  // namespace

int main(int argc, char** argv) {
  SetBinaryStdio();
  CheckOptions options = ParseCheckOptions(argc, argv);
  CheckRun run = RunCheck(options);
  Verdict verdict = Judge(options, run);
  return Print(options, run, verdict);
}
