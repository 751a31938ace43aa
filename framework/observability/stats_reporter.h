// Reports the call statistics once per window: one stat line through the
// framework logger, and with a MetricsUrl a JSON summary POSTed there.
//
// Owns the CallStats that the stats interceptor fills; reports from a thread
// of its own until destroyed. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "framework/observability/call_stats.h"
#include "framework/observability/http_post.h"

namespace corvex::framework::observability {

struct StatsOptions {
  std::string Name;        // the service name in reports
  std::string MetricsUrl;  // empty: only the stat line is written
  std::chrono::milliseconds Interval{60000};
};

class StatsReporter {
 public:
  // The reporter, or why MetricsUrl cannot be used.
  static std::pair<std::unique_ptr<StatsReporter>, std::string> Start(StatsOptions options);
  ~StatsReporter();

  StatsReporter(const StatsReporter&) = delete;
  StatsReporter& operator=(const StatsReporter&) = delete;

  const std::shared_ptr<CallStats>& stats() const { return stats_; }

 private:
  StatsReporter(StatsOptions options, std::optional<HttpTarget> target);
  void Run();
  void Report();

  const StatsOptions options_;
  const std::optional<HttpTarget> target_;
  const std::shared_ptr<CallStats> stats_ = std::make_shared<CallStats>();

  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;  // Guarded by mu_.
  std::thread worker_;
};

}  // namespace corvex::framework::observability
