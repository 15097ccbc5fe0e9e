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

namespace {

// `bytes` without the cut mark, in the ASCII form of the log lines but for
// the two bytes it writes otherwise: "|", which it passes, and NUL, which
// it writes "\0".
std::string EscapedPart(std::string_view bytes) {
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

// The escapes of `bytes` in order: a cut mark or one byte's, each whole.
template <typename Each>
void ForEachEscape(std::string_view bytes, Each each) {
  while (!bytes.empty()) {
    std::size_t size = bytes.substr(0, kCutMark.size()) == kCutMark ? kCutMark.size() : 1;
    if (!each(size == 1 ? EscapedPart(bytes.substr(0, 1)) : std::string(kCutMark))) return;
    bytes.remove_prefix(size);
  }
}

// `bytes` escaped, cut between two escapes to at most `room` bytes, the
// cut mark within them.
std::string EscapedWithin(std::string_view bytes, std::size_t room) {
  std::string text = PluginText(bytes);
  if (text.size() <= room) return text;
  text.clear();
  std::size_t fits = room >= kCutMark.size() ? room - kCutMark.size() : 0;
  ForEachEscape(bytes, [&](const std::string& escape) {
    if (text.size() + escape.size() > fits) return false;
    text += escape;
    return true;
  });
  return text + std::string(kCutMark);
}

}  // namespace

std::string PluginText(std::string_view bytes) {
  std::string text;
  for (;;) {
    std::size_t mark = bytes.find(kCutMark);
    text += EscapedPart(bytes.substr(0, mark));
    if (mark == std::string_view::npos) return text;
    text += kCutMark;
    bytes.remove_prefix(mark + kCutMark.size());
  }
}

std::string Echoed(std::string_view bytes) {
  if (bytes.size() <= kEchoedBytes) return std::string(bytes);
  return std::string(bytes.substr(0, kEchoedBytes)) + std::string(kCutMark);
}

std::string TimePerformance(const CheckReply& reply, const CheckLimits& limits) {
  if (!reply.answered) return {};
  return "time=" + SecondsText(reply.elapsedUs) + "s;" + limits.warning.text + ";" +
         limits.critical.text + ";0;";
}

std::string PluginLine(PluginState state, const std::string& text, const std::string& performance) {
  std::string head = std::string("OMBREL ") + StateWord(state) + " - ";
  std::string tail = performance.empty() ? std::string() : " | " + performance;
  std::size_t taken = head.size() + tail.size();
  std::size_t room = taken < kPluginLineBytes ? kPluginLineBytes - taken : 0;
  return head + EscapedWithin(text, room) + tail + "\n";
}
