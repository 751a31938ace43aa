// The process's CPU usage for load shedding, sampled in the background.
//
// Usage is the CPU time this process consumed over wall time, as per mille of
// the CPUs it may use (its affinity mask, lowered by a cgroup v2 quota when
// one is set), smoothed with an exponential moving average. The process's own
// usage rather than the machine's: a neighbour busy on the same host must not
// make this server refuse calls it has room for.
//
// Thread-safe: usage() may be read from any thread. The sampler thread stops
// in the destructor.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

namespace corvex::framework::interceptors::internal {

class CpuSampler {
 public:
  static constexpr std::chrono::milliseconds kInterval{250};

  CpuSampler();
  ~CpuSampler();

  CpuSampler(const CpuSampler&) = delete;
  CpuSampler& operator=(const CpuSampler&) = delete;

  int64_t usage() const { return usage_.load(std::memory_order_relaxed); }

 private:
  void Run();

  const double cpus_;
  std::atomic<int64_t> usage_{0};
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;  // Guarded by mu_.
  std::thread thread_;
};

// The next smoothed value: previous * 0.95 + sample * 0.05.
int64_t SmoothCpu(int64_t previous, int64_t sample);

// The CPU count a cgroup v2 "cpu.max" text allows ("150000 100000" -> 1.5);
// nothing for "max ..." or text that does not parse.
std::optional<double> CpuQuota(std::string_view cpu_max);

// Per mille of `cpus` CPUs that `cpu_time` of work over `wall` stands for,
// within 0 to 1000.
int64_t CpuPermille(std::chrono::nanoseconds cpu_time, std::chrono::nanoseconds wall, double cpus);

}  // namespace corvex::framework::interceptors::internal
