// The metrics the process exposes, rendered in the Prometheus text format.
//
// Per-method call counts by gRPC code and a latency histogram are recorded
// by the metrics interceptor; calls in flight, shed calls and calls refused
// by the circuit breaker are counted here too. Anything else (store pools,
// a shedder's counters) is registered as a callback read at scrape time.
// Process figures (CPU, memory, threads, descriptors) are added to every
// rendering.
//
// Thread safety: every member may be called from any thread. Callbacks run on
// the scraping thread and must be thread-safe themselves.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvex::framework::observability {

using MetricLabels = std::vector<std::pair<std::string, std::string>>;

class MetricsRegistry {
 public:
  // Upper bounds of the latency buckets, in seconds: from a cached listing
  // (a few ms) to the longest Timeout a configuration is likely to set.
  static constexpr double kLatencyBuckets[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                               0.5,   1,    2.5,   5,    10};

  // `server_name` is published as rpc_server_info{name="..."} 1.
  explicit MetricsRegistry(std::string server_name = "");
  void SetServerName(std::string server_name);

  void RecordCall(std::string_view method, std::string_view code, double seconds);
  void CallStarted() { in_flight_.fetch_add(1, std::memory_order_relaxed); }
  void CallFinished() { in_flight_.fetch_sub(1, std::memory_order_relaxed); }
  void CountShed() { shed_.fetch_add(1, std::memory_order_relaxed); }
  void CountBreakerRejected() { breaker_rejected_.fetch_add(1, std::memory_order_relaxed); }

  // A value read at every scrape: `name` must be a valid metric name; the
  // same name may be registered again with other labels.
  void RegisterGauge(std::string name, std::string help, std::function<double()> value,
                     MetricLabels labels = {});
  void RegisterCounter(std::string name, std::string help, std::function<double()> value,
                       MetricLabels labels = {});

  // The whole exposition, process figures included.
  std::string Render() const;

 private:
  struct MethodCalls {
    std::map<std::string, uint64_t, std::less<>> by_code;
    std::vector<uint64_t> buckets;  // per bucket, not cumulative; last is +Inf
    double sum_seconds = 0;
    uint64_t count = 0;
  };
  struct Sample {
    MetricLabels labels;
    std::function<double()> value;
  };
  struct Family {
    std::string type;
    std::string help;
    std::vector<Sample> samples;
  };
  void Register(std::string type, std::string name, std::string help, std::function<double()> value,
                MetricLabels labels);

  std::atomic<int64_t> in_flight_{0};
  std::atomic<int64_t> shed_{0};
  std::atomic<int64_t> breaker_rejected_{0};

  mutable std::mutex mu_;
  std::string server_name_;                                  // Guarded by mu_.
  std::map<std::string, MethodCalls, std::less<>> methods_;  // Guarded by mu_.
  std::map<std::string, Family> families_;                   // Guarded by mu_.
};

// The process's registry, which the metrics endpoint serves by default.
MetricsRegistry& DefaultMetrics();

}  // namespace corvex::framework::observability
