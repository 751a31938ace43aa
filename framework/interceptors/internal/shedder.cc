/*
 * Refuses new calls while the CPU is hot and the number in flight would pass a limit estimated
 * from recent throughput and latency. Each time point returned by Admit must go to Done exactly
 * once: that lowers in_flight_ and records the latency in window_, from which MaxInFlightLocked
 * derives the limit for later calls. One mutex guards the counters, the window and the time of the
 * last refusal.
 */
#include "framework/interceptors/internal/shedder.h"

#include <algorithm>
#include <utility>

namespace corvex::framework::interceptors::internal {

AdaptiveShedder::AdaptiveShedder(Options options)
    : options_(std::move(options)),
      window_(options_.buckets,
              options_.window / static_cast<Clock::rep>(options_.buckets ? options_.buckets : 1),
              Now()) {}

std::optional<AdaptiveShedder::Clock::time_point> AdaptiveShedder::Admit() {
  // Read outside the lock: a test's reading may be slow, the sampler's is not.
  const int64_t cpu = options_.cpu ? options_.cpu() : 0;
  std::lock_guard<std::mutex> lock(mu_);
  const auto now = Now();
  const bool hot =
      cpu > options_.cpu_threshold || (last_shed_ && now - *last_shed_ < options_.cool_off);
  // With nothing in flight a call is admitted whatever the limit, so calls keep finishing and
  // refreshing the estimate. A refusal keeps hot true for cool_off even if the CPU reading drops.
  if (hot && in_flight_ >= 1) {
    const std::optional<double> limit = MaxInFlightLocked(now);
    if (limit && static_cast<double>(in_flight_ + 1) > *limit) {
      ++shed_;
      last_shed_ = now;
      return std::nullopt;
    }
  }
  ++in_flight_;
  return now;
}

void AdaptiveShedder::Done(Clock::time_point start) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto now = Now();
  --in_flight_;
  ++passed_;
  Bucket& bucket = window_.Current(now);
  bucket.passed++;
  bucket.latency_ms += std::chrono::duration<double, std::milli>(now - start).count();
}

std::optional<double> AdaptiveShedder::MaxInFlight() {
  std::lock_guard<std::mutex> lock(mu_);
  return MaxInFlightLocked(Now());
}

AdaptiveShedder::Stats AdaptiveShedder::stats() {
  std::lock_guard<std::mutex> lock(mu_);
  return Stats{shed_, passed_, in_flight_};
}

std::optional<double> AdaptiveShedder::MaxInFlightLocked(Clock::time_point now) {
  // Only finished buckets: the current one has not seen its whole share yet.
  int64_t max_passed = 0;
  std::optional<double> min_latency_ms;
  window_.ForEach(now, /*include_current=*/false, [&](const Bucket& bucket) {
    // Skipping empty buckets avoids a division by zero; if all are empty there is no limit and
    // Admit lets the call in.
    if (bucket.passed == 0) return;
    max_passed = std::max(max_passed, bucket.passed);
    const double average = bucket.latency_ms / static_cast<double>(bucket.passed);
    min_latency_ms = min_latency_ms ? std::min(*min_latency_ms, average) : average;
  });
  if (!min_latency_ms) return std::nullopt;
  const double bucket_ms = std::chrono::duration<double, std::milli>(window_.width()).count();
  // Throughput times latency gives concurrency: 50 calls per 100 ms bucket at 20 ms each make 50 *
  // 20 / 100 = 10 in flight.
  return static_cast<double>(max_passed) * *min_latency_ms / bucket_ms;
}

}  // namespace corvex::framework::interceptors::internal
