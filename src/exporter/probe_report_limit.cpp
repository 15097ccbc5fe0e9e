/*
 * Says a repeated line once per window by keeping, for each remembered line, when it was last said
 * and how often it was left out since.
 */
#include "probe_report_limit.h"

// Forgets the lines whose window has passed and that nothing was left out of.
void ProbeReportLimit::Prune(long long nowMs) {
  for (auto it = said_.begin(); it != said_.end();)
    it = nowMs - it->second.atMs >= windowMs_ && it->second.leftOut == 0 ? said_.erase(it)
                                                                         : std::next(it);
}

std::string ProbeReportLimit::Take(const std::string& line, long long nowMs) {
  auto found = said_.find(line);
  if (found == said_.end()) {
    // A line with a count still to tell outlives its window, so the table may stay full; the new
    // line is then said but not remembered.
    if (said_.size() >= most_) Prune(nowMs);
    if (said_.size() < most_) said_[line] = {nowMs, 0};
    return line;
  }
  Said& said = found->second;
  if (nowMs - said.atMs < windowMs_) {
    ++said.leftOut;
    return {};
  }
  std::string out = line;
  if (said.leftOut > 0)
    out += " (" + std::to_string(said.leftOut) + " more since the last such line)";
  said = {nowMs, 0};
  return out;
}
