/*
 * Collects this process's CPU time, memory, threads, start time and open descriptors from Linux's
 * /proc. ReadProcessFigures gathers the raw text, tick rate, page size and boot time and hands
 * them to ParseProcStat, which touches no files itself. If the text cannot be parsed the figures
 * stay zero, and the descriptors are still counted.
 */
#include "framework/observability/process_metrics.h"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace corvex::framework::observability {
namespace {

// A file that cannot be opened gives an empty string, which ParseProcStat rejects because it has
// no ')'.
std::string ReadText(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int64_t BootTimeSeconds() {
  std::istringstream in(ReadText("/proc/stat"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("btime ", 0) == 0) return std::stoll(line.substr(6));
  }
  return 0;
}

}  // namespace

std::optional<ProcessFigures> ParseProcStat(std::string_view stat, int64_t ticks_per_second,
                                            int64_t page_size, int64_t boot_time_seconds) {
  // Fields after the command: the command ends at the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos || ticks_per_second <= 0) return std::nullopt;
  // For "7 (a) b) S 1" the last ')' precedes " S 1", so fields[0] is "S" whatever the command
  // contains.
  std::vector<std::string_view> fields;  // fields[0] is field 3 (state)
  std::string_view rest = stat.substr(close + 1);
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  // Takes the 1-based field number of the stat line: number 14 is index 11. It returns false for a
  // missing or non-numeric field.
  auto field = [&](int number, int64_t* out) {
    const size_t index = static_cast<size_t>(number - 3);
    if (index >= fields.size()) return false;
    const auto text = fields[index];
    return std::from_chars(text.data(), text.data() + text.size(), *out).ec == std::errc();
  };
  int64_t utime, stime, threads, start_ticks, vsize, rss_pages;
  if (!field(14, &utime) || !field(15, &stime) || !field(20, &threads) ||
      !field(22, &start_ticks) || !field(23, &vsize) || !field(24, &rss_pages)) {
    return std::nullopt;
  }
  ProcessFigures figures;
  figures.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(ticks_per_second);
  figures.threads = threads;
  // The start is counted in ticks since boot: boot time 1000 and 250 ticks at 100 per second give
  // 1002.5.
  figures.start_time_seconds =
      static_cast<double>(boot_time_seconds) +
      static_cast<double>(start_ticks) / static_cast<double>(ticks_per_second);
  figures.virtual_bytes = vsize;
  figures.resident_bytes = rss_pages * page_size;
  return figures;
}

ProcessFigures ReadProcessFigures() {
  ProcessFigures figures = ParseProcStat(ReadText("/proc/self/stat"), sysconf(_SC_CLK_TCK),
                                         sysconf(_SC_PAGESIZE), BootTimeSeconds())
                               .value_or(ProcessFigures{});
  std::error_code error;
  // The error_code overloads end the loop on an unreadable directory instead of throwing.
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++figures.open_fds;
  }
  return figures;
}

}  // namespace corvex::framework::observability
