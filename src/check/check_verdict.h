// The verdict of one check: the plugin's state (OK, WARNING, CRITICAL or
// UNKNOWN, whose numbers are its exit status) and the text that says why,
// from what the device answered and the limits it was held to.
#pragma once

#include <string>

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

/// What the reply is held to; a limit below 0 is not set.
struct CheckLimits {
  std::string device;         ///< the device's NAME, for the text
  bool expecting = false;     ///< the payload must hold `expect`
  std::string expect;         ///< the text the payload must hold
  long long warningUs = -1;   ///< a reply slower than this is WARNING
  long long criticalUs = -1;  ///< a reply slower than this is CRITICAL
  long long timeoutUs = 0;    ///< how long the reply was awaited
};

/// The verdict and its text, the payload and names as they are (not yet
/// escaped for the plugin's line).
struct Verdict {
  PluginState state = PluginState::kUnknown;
  std::string text;
};

/// Judges a reply: none, one that failed the letter or checksum check, or
/// whose payload lacks the expected text, is CRITICAL; then one slower
/// than the critical limit is CRITICAL, slower than the warning limit
/// WARNING; else OK.
Verdict JudgeReply(const CheckReply& reply, const CheckLimits& limits);
