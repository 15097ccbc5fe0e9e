// What this process uses, as the Prometheus client libraries' process_*
// metrics give it: CPU time, memory, start time and descriptors. Linux
// reads them from /proc; elsewhere none are known (the exporter, their only
// user, is built for POSIX systems alone), and the metrics are left out.
#pragma once

#include <string>

/// The process's own figures.
struct ProcessFigures {
  double cpuSeconds = 0;        ///< user and system CPU time
  double residentBytes = 0;     ///< resident memory
  double virtualBytes = 0;      ///< virtual memory
  double startTimeSeconds = 0;  ///< when it started, since 1970 UTC
  double openFds = 0;           ///< descriptors open
  double maxFds = 0;            ///< the most it may open (the soft limit)
};

/// Reads the process's figures now into `figures`; false, with the file
/// or call and the system's reason in `why`, when they cannot be read.
bool ReadProcessFigures(ProcessFigures* figures, std::string* why);
