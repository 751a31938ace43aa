// Per-method call statistics over a window (a minute in service).
//
// Record adds one call; TakeWindow returns each method's summary (count,
// errors, mean and percentiles of the latency) and starts a new window. Up to
// kMaxSamples latencies per method are kept for the percentiles (a uniform
// reservoir beyond that); counts and the mean are exact.
//
// Thread safety: Record and TakeWindow may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace corvex::framework::observability {

struct MethodSummary {
  std::string method;
  uint64_t count = 0;
  uint64_t errors = 0;
  double mean_ms = 0;
  double p50_ms = 0;
  double p90_ms = 0;
  double p99_ms = 0;
  double max_ms = 0;
};

class CallStats {
 public:
  static constexpr size_t kMaxSamples = 10000;

  void Record(std::string_view method, double millis, bool failed);
  // Summaries ordered by method; methods without calls in the window are absent.
  std::vector<MethodSummary> TakeWindow();

 private:
  struct Window {
    uint64_t count = 0;
    uint64_t errors = 0;
    double sum_ms = 0;
    double max_ms = 0;
    std::vector<double> samples;
  };

  std::mutex mu_;
  std::map<std::string, Window, std::less<>> methods_;  // Guarded by mu_.
  std::mt19937_64 random_{std::random_device{}()};      // Guarded by mu_.
};

// Pure: the nearest-rank percentile (0 < q <= 1) of sorted values; 0 when empty.
double Percentile(const std::vector<double>& sorted, double q);

// Pure: the one-line summary that is logged each window.
std::string StatLine(const std::vector<MethodSummary>& summaries, double window_seconds);

// Pure: the JSON document posted to MetricsUrl each window.
std::string StatsJson(const std::vector<MethodSummary>& summaries, std::string_view service_name,
                      std::string_view host, int64_t pid, int64_t unix_seconds,
                      double window_seconds);

}  // namespace corvex::framework::observability
