/*
 * Reads a threshold into two bounds in microseconds, tests times against them and words the
 * breach. A bound of -1 means none, a convention that parsing, testing and wording share.
 * RangeBreach relies on RangeAlerts having returned true for the same range.
 */
#include "nagios_range.h"

#include "seconds_text.h"

namespace {

// One end of a range: seconds, or "~" for none where `infinite` allows.
bool ParseEnd(const std::string& text, long long maxUs, bool infinite, long long* us) {
  if (infinite && text == "~") {
    *us = -1;
    return true;
  }
  return ParseSeconds(text.c_str(), maxUs, us);
}

std::string Seconds(long long us) { return SecondsText(us) + " s"; }

}  // namespace

bool ParseNagiosRange(const std::string& text, long long maxUs, NagiosRange* range) {
  NagiosRange read;
  read.set = true;
  read.text = text;
  read.inside = !text.empty() && text[0] == '@';
  std::string body = text.substr(read.inside ? 1 : 0);
  std::size_t colon = body.find(':');
  // Without a colon the number is the upper end and lowUs keeps its default of 0, so "10" means 0
  // to 10 s; "10:" leaves highUs at -1.
  bool ok = colon == std::string::npos
                ? ParseSeconds(body.c_str(), maxUs, &read.highUs)
                : ParseEnd(body.substr(0, colon), maxUs, true, &read.lowUs) &&
                      (colon + 1 == body.size() ||
                       ParseSeconds(body.substr(colon + 1).c_str(), maxUs, &read.highUs));
  // The order is checked only between two real bounds, since -1 is not a time.
  if (!ok || (read.lowUs >= 0 && read.highUs >= 0 && read.lowUs > read.highUs)) return false;
  *range = read;
  return true;
}

bool RangeAlerts(const NagiosRange& range, long long us) {
  if (!range.set) return false;
  bool within = (range.lowUs < 0 || us >= range.lowUs) && (range.highUs < 0 || us <= range.highUs);
  return range.inside ? within : !within;
}

std::string RangeBreach(const NagiosRange& range) {
  // A time is never below 0: a bound of 0 below is none.
  bool low = range.lowUs > 0, high = range.highUs >= 0;
  if (range.inside) {
    if (low && high) return "within " + SecondsText(range.lowUs) + " to " + Seconds(range.highUs);
    if (low) return "at least " + Seconds(range.lowUs);
    return high ? "at most " + Seconds(range.highUs) : "of any time";
  }
  if (low && high) return "outside " + SecondsText(range.lowUs) + " to " + Seconds(range.highUs);
  if (low) return "faster than " + Seconds(range.lowUs);
  // Without a lower bound only the upper one can have set off the alert, so highUs is not -1 here.
  return "slower than " + Seconds(range.highUs);
}
