#include "plugin_line.h"

#include "seconds_text.h"
#include "terminal_text.h"

const char* StateWord(PluginState state) {
  switch (state) {
    case PluginState::kOk:
      return "OK";
    case PluginState::kWarning:
      return "WARNING";
    case PluginState::kCritical:
      return "CRITICAL";
    case PluginState::kUnknown:
      break;
  }
  return "UNKNOWN";
}

std::string PluginText(std::string_view bytes) {
  // The ASCII form of the log lines, but for the two bytes it writes
  // otherwise: "|", which it passes, and NUL, which it writes "\0".
  constexpr std::string_view kOwnEscapes("|\0", 2);
  std::string text;
  text.reserve(bytes.size());
  for (;;) {
    std::size_t cut = bytes.find_first_of(kOwnEscapes);
    text += VisibleText(bytes.substr(0, cut), VisibleForm::kAscii);
    if (cut == std::string_view::npos) return text;
    text += bytes[cut] == '|' ? "\\x7C" : "\\x00";
    bytes.remove_prefix(cut + 1);
  }
}

std::string TimePerformance(const CheckReply& reply, const CheckLimits& limits) {
  if (!reply.answered) return {};
  auto limit = [](long long us) { return us >= 0 ? SecondsText(us) : std::string(); };
  return "time=" + SecondsText(reply.elapsedUs) + "s;" + limit(limits.warningUs) + ";" +
         limit(limits.criticalUs) + ";0;";
}

std::string PluginLine(PluginState state, const std::string& text, const std::string& performance) {
  std::string line = std::string("OMBREL ") + StateWord(state) + " - " + PluginText(text);
  if (!performance.empty()) line += " | " + performance;
  return line + "\n";
}
