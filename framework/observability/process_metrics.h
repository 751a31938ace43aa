// Figures of this process read from /proc, for the metrics endpoint.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvex::framework::observability {

struct ProcessFigures {
  double cpu_seconds = 0;  // user + system
  int64_t resident_bytes = 0;
  int64_t virtual_bytes = 0;
  int64_t threads = 0;
  double start_time_seconds = 0;  // since the Unix epoch
  int64_t open_fds = 0;
};

// Pure: the figures in the text of /proc/<pid>/stat (the command may hold
// blanks and parentheses), given the clock ticks per second, the page size
// and the boot time in Unix seconds.
std::optional<ProcessFigures> ParseProcStat(std::string_view stat, int64_t ticks_per_second,
                                            int64_t page_size, int64_t boot_time_seconds);

// The figures of the calling process; zeros where /proc cannot be read.
ProcessFigures ReadProcessFigures();

}  // namespace corvex::framework::observability
