// CPU time, resident memory and threads of another process, read from /proc.
//
// ProcSampler measures the CPU seconds a process spent between Begin and End,
// split into user and kernel time, and the largest resident set and thread
// count seen by Sample calls in between. A PID of 0 measures nothing and
// reports zeros. Not thread-safe.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace corvex::bench {

struct CpuTimes {
  double user_seconds = -1;  // -1: unreadable
  double system_seconds = -1;
};

// utime and stime of a process.
inline CpuTimes ProcessCpuTimes(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return {};
  // The command name may hold blanks; fields resume after its closing ")".
  const auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  return {static_cast<double>(utime) / tick, static_cast<double>(stime) / tick};
}

// A numeric field of /proc/PID/status ("VmRSS:", "Threads:"); 0 when absent.
inline double ProcessStatusField(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size()));
  }
  return 0;
}

// Resident set size of a process in MiB; 0 when it cannot be read.
inline double ProcessRssMib(int pid) {
  return ProcessStatusField(pid, "VmRSS:") / 1024.0;  // the line is in kB
}

inline int ProcessThreads(int pid) { return static_cast<int>(ProcessStatusField(pid, "Threads:")); }

class ProcSampler {
 public:
  explicit ProcSampler(int pid) : pid_(pid) {}

  void Begin() {
    if (pid_ <= 0) return;
    begin_ = ProcessCpuTimes(pid_);
    Sample();
  }
  void Sample() {
    if (pid_ <= 0) return;
    peak_rss_mib_ = std::max(peak_rss_mib_, ProcessRssMib(pid_));
    peak_threads_ = std::max(peak_threads_, ProcessThreads(pid_));
  }
  void End() {
    if (pid_ <= 0) return;
    Sample();
    end_ = ProcessCpuTimes(pid_);
  }

  double user_seconds() const { return Delta(begin_.user_seconds, end_.user_seconds); }
  double system_seconds() const { return Delta(begin_.system_seconds, end_.system_seconds); }
  double cpu_seconds() const { return user_seconds() + system_seconds(); }
  double peak_rss_mib() const { return peak_rss_mib_; }
  int peak_threads() const { return peak_threads_; }

 private:
  // A process that could not be read at either end counts as no time.
  double Delta(double begin, double end) const {
    return pid_ > 0 && begin >= 0 && end >= 0 ? std::max(0.0, end - begin) : 0;
  }

  const int pid_;
  CpuTimes begin_, end_;
  double peak_rss_mib_ = 0;
  int peak_threads_ = 0;
};

}  // namespace corvex::bench
