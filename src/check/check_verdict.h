// The verdict of one check: the plugin's state (OK, WARNING, CRITICAL or
// UNKNOWN, whose numbers are its exit status) and the text that says why,
// from what the device answered and the limits it was held to.
#pragma once

#include <string>

#include "nagios_range.h"

/// A monitoring plugin's states, numbered as its exit status.
enum class PluginState { kOk = 0, kWarning = 1, kCritical = 2, kUnknown = 3 };

/// What came back from the device.
struct CheckReply {
  bool answered = false;    ///< a reply came
  bool letterOk = false;    ///< it carried the frame's letter
  bool checksumOk = false;  ///< it carried its payload's checksum
  std::string payload;      ///< its payload, as the device sent it
  long long elapsedUs = 0;  ///< from the frame to the reply
  std::string error;        ///< why no reply came (empty: none in time)
};

/// What the reply is held to.
struct CheckLimits {
  std::string device;         ///< the device's NAME, for the text
  bool expecting = false;     ///< the payload must hold `expect`
  std::string expect;         ///< the text the payload must hold
  NagiosRange warning;        ///< a reply whose time it alerts on is WARNING
  NagiosRange critical;       ///< a reply whose time it alerts on is CRITICAL
  long long timeoutUs = 0;    ///< how long the reply was awaited
};

/// The verdict and its text, the payload and names as they are (not yet
/// escaped for the plugin's line).
struct Verdict {
  PluginState state = PluginState::kUnknown;
  std::string text;
};

/// Judges a reply: none, one that failed the letter or checksum check, or
/// whose payload lacks the expected text, is CRITICAL; then one whose
/// time the critical range alerts on is CRITICAL, the warning range
/// WARNING; else OK. The names, texts and payload in the verdict's text
/// are cut as Echoed cuts them.
Verdict JudgeReply(const CheckReply& reply, const CheckLimits& limits);
