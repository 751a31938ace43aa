// What every load tool of the benchmark shares: reading a request mix and
// printing one run as a JSON line.
//
// A mix file holds one entry a line, WEIGHT METHOD JSON; blank lines and lines
// starting with '#' are skipped. The report is the one JSON object that
// scripts/bench.sh reads, with the same fields whatever tool measured.
// Plain functions, no shared state.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace corvex::bench {

struct MixLine {
  int weight = 0;
  std::string method;  // "buyProductList"
  std::string json;    // the request
};

// The lines of a mix file; an unreadable or empty file or a bad line is an
// error (its text in *error).
inline std::vector<MixLine> ReadMixFile(const std::string& file, std::string* error) {
  std::ifstream in(file);
  if (!in) {
    *error = "cannot read mix file " + file;
    return {};
  }
  std::vector<MixLine> mix;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    MixLine entry;
    fields >> entry.weight >> entry.method;
    std::getline(fields, entry.json);
    if (entry.weight <= 0 || entry.method.empty()) {
      *error = "bad mix line: " + line;
      return {};
    }
    mix.push_back(std::move(entry));
  }
  if (mix.empty()) *error = "empty mix file " + file;
  return mix;
}

// Index table for weighted picks: entry i appears weight times.
inline std::vector<int> WeightedPicks(const std::vector<MixLine>& mix) {
  std::vector<int> pick;
  for (size_t i = 0; i < mix.size(); ++i)
    for (int w = 0; w < mix[i].weight; ++w) pick.push_back(static_cast<int>(i));
  return pick;
}

// The options every load tool takes: which mix, how many callers, for how
// long. Durations are capped at 600 s so that no run is unbounded.
struct RunOptions {
  std::string mix_file;
  std::string label;
  int concurrency = 32;
  double duration_s = 10;
  double warmup_s = 2;
  int64_t max_calls = 0;
};

// Reads one of the shared options; false when `key` is not one of them.
inline bool ParseRunOption(const std::string& key, const std::string& value, RunOptions& o) {
  if (key == "--mix")
    o.mix_file = value;
  else if (key == "--label")
    o.label = value;
  else if (key == "--concurrency")
    o.concurrency = std::max(1, std::atoi(value.c_str()));
  else if (key == "--duration")
    o.duration_s = std::min(600.0, std::atof(value.c_str()));
  else if (key == "--warmup")
    o.warmup_s = std::atof(value.c_str());
  else if (key == "--max-calls")
    o.max_calls = std::atoll(value.c_str());
  else
    return false;
  return true;
}

struct RunReport {
  std::string label;
  int concurrency = 0;
  double seconds = 0;
  std::vector<uint32_t> latencies_us;  // measured calls, any order
  std::map<int, int64_t> errors;       // by status code
  double cpu_seconds = 0;              // of the measured process, user + kernel
  double cpu_system_seconds = 0;       // the kernel's part of cpu_seconds
  double peak_rss_mib = 0;
  int peak_threads = 0;
  std::string extra_fields;  // ",\"name\":value..." appended as it is
};

inline double Percentile(const std::vector<uint32_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  const size_t i = std::min(sorted.size() - 1, static_cast<size_t>(p * sorted.size()));
  return sorted[i] / 1000.0;
}

// One JSON line on standard output, flushed.
inline void PrintReport(RunReport report) {
  std::vector<uint32_t>& all = report.latencies_us;
  std::sort(all.begin(), all.end());
  const double seconds = std::max(1e-9, report.seconds);
  std::printf(
      "{\"label\":\"%s\",\"concurrency\":%d,\"calls\":%zu,\"seconds\":%.3f,"
      "\"calls_per_second\":%.1f,\"p50_ms\":%.3f,\"p90_ms\":%.3f,\"p99_ms\":%.3f,"
      "\"p999_ms\":%.3f,\"errors\":{",
      report.label.c_str(), report.concurrency, all.size(), seconds, all.size() / seconds,
      Percentile(all, 0.50), Percentile(all, 0.90), Percentile(all, 0.99), Percentile(all, 0.999));
  bool first = true;
  for (const auto& [code, n] : report.errors) {
    std::printf("%s\"%d\":%lld", first ? "" : ",", code, static_cast<long long>(n));
    first = false;
  }
  std::printf(
      "},\"server_cpu_seconds\":%.3f,\"server_cpu_system_seconds\":%.3f,"
      "\"server_peak_rss_mib\":%.1f,\"server_peak_threads\":%d%s}\n",
      report.cpu_seconds, report.cpu_system_seconds, report.peak_rss_mib, report.peak_threads,
      report.extra_fields.c_str());
  std::fflush(stdout);
}

// True for loopback targets ("127.x", "localhost", "[::1]"): the tools load
// nothing but this machine.
inline bool IsLoopback(const std::string& host_port) {
  return host_port.rfind("127.", 0) == 0 || host_port.rfind("localhost:", 0) == 0 ||
         host_port.rfind("[::1]:", 0) == 0;
}

}  // namespace corvex::bench
