#include "plugin_line.h"

#include <cstdio>

#include "seconds_text.h"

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
  std::string text;
  text.reserve(bytes.size());
  for (unsigned char byte : bytes) {
    if (byte == '\\') {
      text += "\\\\";
    } else if (byte == '\r') {
      text += "\\r";
    } else if (byte == '\n') {
      text += "\\n";
    } else if (byte >= 0x20 && byte < 0x7F && byte != '|') {
      text += static_cast<char>(byte);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      text += hex;
    }
  }
  return text;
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
