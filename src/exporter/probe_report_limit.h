// The exporter's lines about probes on standard error, each said at most
// once a minute: a problem that every probe meets (a reply port another
// program holds, a device list that cannot be read) is one line, not one a
// probe, and the times it was left out are told with the next. A plain
// object told the time by its caller, so that its rule is tested by a table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

class ProbeReportLimit {
 public:
  /// Each line said at most once in `windowMs`; at most `most` lines
  /// remembered (past that, lines are said as they come).
  explicit ProbeReportLimit(long long windowMs = 60000, std::size_t most = 1024)
      : windowMs_(windowMs), most_(most) {}

  /// What to say of `line` at `nowMs`: the line, with the count of the
  /// times it was left out since it was last said; empty: nothing, for now.
  std::string Take(const std::string& line, long long nowMs);

 private:
  struct Said {
    long long atMs = 0;
    std::uint64_t leftOut = 0;
  };
  void Prune(long long nowMs);

  long long windowMs_;
  std::size_t most_;
  std::unordered_map<std::string, Said> said_;
};
