// A threshold of the plugin's -w and -c in the Monitoring Plugins' range
// form, over the reply's time: "10" (alert above 10 s), "10:" (below 10 s),
// "~:10" (above 10 s, no bound below), "10:20" (outside 10 to 20 s) and
// "@10:20" (inside 10 to 20 s, ends included).
#pragma once

#include <string>

/// A range of times; an unset one never alerts.
struct NagiosRange {
  bool set = false;
  long long lowUs = 0;    ///< -1: no bound below ("~")
  long long highUs = -1;  ///< -1: no bound above ("10:")
  bool inside = false;    ///< "@": alerts inside the range, not outside
  std::string text;       ///< as written, for the performance data
};

/// Reads `text` as a range whose numbers are seconds as ParseSeconds reads
/// them, up to `maxUs`. False, `*range` untouched, when it is not a range
/// or its start is above its end.
bool ParseNagiosRange(const std::string& text, long long maxUs, NagiosRange* range);

/// Whether a time of `us` sets off `range`'s alert.
bool RangeAlerts(const NagiosRange& range, long long us);

/// What a time that sets off `range`'s alert is: "slower than 2 s",
/// "faster than 1 s", "outside 1 to 2 s", "within 1 to 2 s", "at least
/// 1 s", "at most 2 s".
std::string RangeBreach(const NagiosRange& range);
