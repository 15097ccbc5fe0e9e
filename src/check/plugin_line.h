// The monitoring plugin's line on standard output: "OMBREL STATE - TEXT",
// then "|" and the performance data, in the C locale, on one line that no
// byte of a device can break or forge.
#pragma once

#include <string>
#include <string_view>

#include "check_verdict.h"

/// "OK", "WARNING", "CRITICAL" or "UNKNOWN".
const char* StateWord(PluginState state);

/// Device or user bytes for the plugin's line: printable ASCII as it is,
/// a backslash as "\\", "|" (which would start the performance data) as
/// "\x7C", every other byte as "\r", "\n" or "\xHH".
std::string PluginText(std::string_view bytes);

/// The performance data of a reply: "time=0.012s;WARN;CRIT;0;", the
/// limits left empty when not set; empty when no reply came.
std::string TimePerformance(const CheckReply& reply, const CheckLimits& limits);

/// The whole first line: "OMBREL STATE - " and `text` through PluginText,
/// then " | " and `performance` when there is some, and a line feed.
std::string PluginLine(PluginState state, const std::string& text, const std::string& performance);
