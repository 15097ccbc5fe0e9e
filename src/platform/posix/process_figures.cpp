#include "process_figures.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// The whole of a small /proc file. Trap: /proc files report a size of 0,
// so they are read to their end rather than by their size.
bool ReadProcFile(const char* path, std::string* text, std::string* why) {
  std::ifstream file(path);
  if (!file) {
    *why = std::string("cannot read ") + path + ": " + std::strerror(errno);
    return false;
  }
  std::ostringstream all;
  all << file.rdbuf();
  *text = all.str();
  return true;
}

// Seconds since 1970 at which the system booted, from /proc/stat's btime.
bool BootTime(double* seconds, std::string* why) {
  std::string text;
  if (!ReadProcFile("/proc/stat", &text, why)) return false;
  std::size_t at = text.find("\nbtime ");
  if (at == std::string::npos) {
    *why = "no btime in /proc/stat";
    return false;
  }
  *seconds = std::strtod(text.c_str() + at + 7, nullptr);
  return true;
}

// CPU time, start time and memory from /proc/self/stat. Trap: the second
// field, the command's name in parentheses, may hold spaces and
// parentheses itself, so the fields are counted from the last ')'.
bool ReadStat(ProcessFigures* figures, std::string* why) {
  std::string text;
  if (!ReadProcFile("/proc/self/stat", &text, why)) return false;
  std::size_t close = text.rfind(')');
  std::istringstream fields(close == std::string::npos ? std::string() : text.substr(close + 2));
  // From the third field, the state: utime is the 14th, stime the 15th,
  // starttime the 22nd, vsize the 23rd, rss the 24th.
  std::string field;
  double utime = 0, stime = 0, start = 0, vsize = 0, rss = 0;
  for (int number = 3; number <= 24 && fields >> field; ++number) {
    double value = std::strtod(field.c_str(), nullptr);
    if (number == 14) utime = value;
    if (number == 15) stime = value;
    if (number == 22) start = value;
    if (number == 23) vsize = value;
    if (number == 24) rss = value;
  }
  if (!fields) {
    *why = "/proc/self/stat has fewer fields than 24";
    return false;
  }
  long ticks = sysconf(_SC_CLK_TCK);
  long page = sysconf(_SC_PAGESIZE);
  if (ticks <= 0 || page <= 0) {
    *why = std::string("sysconf: ") + std::strerror(errno);
    return false;
  }
  // The boot's time is the same at every scrape: /proc/stat is read once.
  struct Boot {
    bool read;
    double seconds;
    std::string why;
  };
  static const Boot boot = [] {
    Boot b{false, 0, {}};
    b.read = BootTime(&b.seconds, &b.why);
    return b;
  }();
  if (!boot.read) {
    *why = boot.why;
    return false;
  }
  figures->cpuSeconds = (utime + stime) / static_cast<double>(ticks);
  figures->startTimeSeconds = boot.seconds + start / static_cast<double>(ticks);
  figures->virtualBytes = vsize;
  figures->residentBytes = rss * static_cast<double>(page);
  return true;
}

// Descriptors open, from /proc/self/fd (the one that reads it among them),
// and the soft limit.
bool ReadDescriptors(ProcessFigures* figures, std::string* why) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    *why = std::string("cannot read /proc/self/fd: ") + std::strerror(errno);
    return false;
  }
  double open = 0;
  while (const dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ++open;
  closedir(dir);
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    *why = std::string("getrlimit(RLIMIT_NOFILE): ") + std::strerror(errno);
    return false;
  }
  figures->openFds = open;
  figures->maxFds = static_cast<double>(limit.rlim_cur);
  return true;
}

}  // namespace

bool ReadProcessFigures(ProcessFigures* figures, std::string* why) {
  return ReadStat(figures, why) && ReadDescriptors(figures, why);
}
