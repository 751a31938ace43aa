/*
 * A background thread turns the growth of the process's CPU clock into a smoothed load figure. The
 * CPU count is worked out once, at construction; after that each interval yields one raw sample,
 * which is blended into an atomic that readers load without the mutex. The mutex and condition
 * variable serve only to stop the thread promptly.
 */
#include "framework/interceptors/internal/cpu_sampler.h"

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace corvex::framework::interceptors::internal {
namespace {

constexpr double kBeta = 0.95;

std::chrono::nanoseconds ProcessCpuTime() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

double UsableCpus() {
  double cpus = 1;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = std::max(1, CPU_COUNT(&set));
  std::ifstream file("/sys/fs/cgroup/cpu.max");
  std::stringstream text;
  text << file.rdbuf();
  // The quota can only lower the count: with four CPUs in the mask, a quota of 1.5 gives 1.5 and
  // one of 8 leaves 4. An absent file reads as empty text, which yields no quota.
  if (const auto quota = CpuQuota(text.str()); quota && *quota < cpus) cpus = *quota;
  return cpus;
}

}  // namespace

int64_t SmoothCpu(int64_t previous, int64_t sample) {
  return static_cast<int64_t>(static_cast<double>(previous) * kBeta +
                              static_cast<double>(sample) * (1 - kBeta));
}

std::optional<double> CpuQuota(std::string_view cpu_max) {
  const auto blank = cpu_max.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const std::string_view quota_text = cpu_max.substr(0, blank);
  std::string_view period_text = cpu_max.substr(blank + 1);
  while (!period_text.empty() && (period_text.back() == '\n' || period_text.back() == ' ')) {
    period_text.remove_suffix(1);
  }
  int64_t quota = 0;
  int64_t period = 0;
  const auto q = std::from_chars(quota_text.data(), quota_text.data() + quota_text.size(), quota);
  const auto p =
      std::from_chars(period_text.data(), period_text.data() + period_text.size(), period);
  // Both numbers must use up their whole text, so "max" and "100000x" are refused rather than read
  // in part.
  if (q.ec != std::errc() || q.ptr != quota_text.data() + quota_text.size() ||
      p.ec != std::errc() || p.ptr != period_text.data() + period_text.size() || quota <= 0 ||
      period <= 0) {
    return std::nullopt;
  }
  return static_cast<double>(quota) / static_cast<double>(period);
}

int64_t CpuPermille(std::chrono::nanoseconds cpu_time, std::chrono::nanoseconds wall, double cpus) {
  if (wall.count() <= 0 || cpus <= 0) return 0;
  const double share =
      static_cast<double>(cpu_time.count()) / (static_cast<double>(wall.count()) * cpus) * 1000.0;
  return std::clamp<int64_t>(static_cast<int64_t>(share), 0, 1000);
}

// The thread starts in the initializer list, so thread_ must stay the last member declared: Run
// uses all the others.
CpuSampler::CpuSampler() : cpus_(UsableCpus()), thread_([this] { Run(); }) {}

CpuSampler::~CpuSampler() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void CpuSampler::Run() {
  auto last_wall = std::chrono::steady_clock::now();
  auto last_cpu = ProcessCpuTime();
  std::unique_lock<std::mutex> lock(mu_);
  // wait_for returns false when the interval passes without a stop request, which is the cue to
  // sample.
  while (!wake_.wait_for(lock, kInterval, [&] { return stopping_; })) {
    const auto wall = std::chrono::steady_clock::now();
    const auto cpu = ProcessCpuTime();
    const int64_t sample = CpuPermille(cpu - last_cpu, wall - last_wall, cpus_);
    usage_.store(SmoothCpu(usage_.load(std::memory_order_relaxed), sample),
                 std::memory_order_relaxed);
    last_wall = wall;
    last_cpu = cpu;
  }
}

}  // namespace corvex::framework::interceptors::internal
