// CPU time and resident memory of another process, read from /proc.
//
// ProcSampler measures the CPU seconds a process spent between Begin and End
// and the largest resident set seen by Sample calls in between. A PID of 0
// measures nothing and reports zeros. Not thread-safe.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace corvex::bench {

// utime + stime of a process, in seconds; -1 when it cannot be read.
inline double ProcessCpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return -1;
  // The command name may hold blanks; fields resume after its closing ")".
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Resident set size of a process in MiB; 0 when it cannot be read.
inline double ProcessRssMib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::stod(line.substr(6)) / 1024.0;  // the line is in kB
    }
  }
  return 0;
}

class ProcSampler {
 public:
  explicit ProcSampler(int pid) : pid_(pid) {}

  void Begin() {
    if (pid_ <= 0) return;
    cpu_begin_ = ProcessCpuSeconds(pid_);
    Sample();
  }
  void Sample() {
    if (pid_ > 0) peak_rss_mib_ = std::max(peak_rss_mib_, ProcessRssMib(pid_));
  }
  void End() {
    if (pid_ <= 0) return;
    Sample();
    cpu_end_ = ProcessCpuSeconds(pid_);
  }

  double cpu_seconds() const { return pid_ > 0 ? std::max(0.0, cpu_end_ - cpu_begin_) : 0; }
  double peak_rss_mib() const { return peak_rss_mib_; }

 private:
  const int pid_;
  double cpu_begin_ = 0, cpu_end_ = 0, peak_rss_mib_ = 0;
};

}  // namespace corvex::bench
