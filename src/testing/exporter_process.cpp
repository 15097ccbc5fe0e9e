#include "exporter_process.h"

#include <stdexcept>

std::string ExporterPath() { return OMBREL_EXPORTER_PATH; }

ExporterProcess::ExporterProcess(const TempDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"--web.listen-address", "127.0.0.1:0"});
  process_ = std::make_unique<ChildProcess>(ExporterPath(), dir.path(), args);
  if (!process_->ReadUntil("\n", kStartLimit)) throw std::runtime_error("ombrel-exporter silent");
  // "listening on 127.0.0.1:PORT"
  port_ = std::stoi(process_->output().substr(process_->output().rfind(':') + 1));
}
