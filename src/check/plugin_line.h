// The monitoring plugin's line on standard output: "OMBREL STATE - TEXT",
// then "|" and the performance data, in the C locale, on one line that no
// byte of a device can break or forge, and that a monitoring system keeps
// whole (Nagios keeps the first 8 KB of a plugin's output).
#pragma once

#include <string>
#include <string_view>

#include "check_verdict.h"

/// The longest first line, before its line feed, performance data included.
constexpr std::size_t kPluginLineBytes = 1000;

/// The most bytes of a name, a text or a payload the line echoes as they came.
constexpr std::size_t kEchoedBytes = 200;

/// What marks a text cut short: "…", the one byte sequence beyond ASCII
/// that PluginText writes as it is.
constexpr std::string_view kCutMark = "\xe2\x80\xa6";

/// "OK", "WARNING", "CRITICAL" or "UNKNOWN".
const char* StateWord(PluginState state);

/// Device or user bytes for the plugin's line: printable ASCII as it is,
/// a backslash as "\\", "|" (which would start the performance data) as
/// "\x7C", kCutMark as it is, every other byte as "\r", "\n" or "\xHH".
std::string PluginText(std::string_view bytes);

/// The performance data of a reply: "time=0.012s;WARN;CRIT;0;", the
/// ranges as they were written, left empty when not set; empty when no
/// reply came.
std::string TimePerformance(const CheckReply& reply, const CheckLimits& limits);

/// `bytes` as they are when they hold at most kEchoedBytes; else their
/// first kEchoedBytes and kCutMark.
std::string Echoed(std::string_view bytes);

/// The whole first line: "OMBREL STATE - " and `text` through PluginText,
/// then " | " and `performance` when there is some, and a line feed. The
/// text is cut (between two of its escapes, kCutMark after) so that the
/// line holds at most kPluginLineBytes; the performance data never is.
std::string PluginLine(PluginState state, const std::string& text, const std::string& performance);
