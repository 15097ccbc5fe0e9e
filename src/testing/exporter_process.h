// The real ombrel-exporter, run for a test on loopback.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "test_support.h"

/// Path of the exporter binary under test.
std::string ExporterPath();

/// ombrel-exporter listening on 127.0.0.1 at a port the system picks, run
/// in `dir` (where it finds devlist.txt) with `args` after the listen
/// address; throws when it does not say it listens; stopped when the object goes.
class ExporterProcess {
 public:
  explicit ExporterProcess(const TempDir& dir, std::vector<std::string> args = {});
  /// The port it listens on.
  int port() const { return port_; }
  /// "127.0.0.1:PORT", as a scrape target names it.
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  /// The running program, for signals and its exit.
  ChildProcess& process() { return *process_; }

 private:
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
};
