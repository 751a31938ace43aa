/*
 * Refuses calls at random, at a rate worked out afresh from the window's sums for each decision;
 * Record feeds the window that Allow reads, both under mu_.
 */
#include "framework/interceptors/internal/throttle.h"

#include <algorithm>
#include <random>

namespace corvex::framework::interceptors::internal {
namespace {

double Uniform() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

}  // namespace

// options_ must be initialized before window_, whose arguments read it and call Now(); a bucket
// count of zero divides by 1 instead.
AdaptiveThrottle::AdaptiveThrottle(Options options)
    : options_(std::move(options)),
      window_(options_.buckets,
              options_.window / static_cast<Clock::rep>(options_.buckets ? options_.buckets : 1),
              Now()) {}

bool AdaptiveThrottle::Allow() {
  const double draw = options_.random ? options_.random() : Uniform();
  std::lock_guard<std::mutex> lock(mu_);
  const auto now = Now();
  // At a probability of 0 even a draw of 0 is allowed.
  return draw >= RejectProbabilityLocked(now);
}

void AdaptiveThrottle::Record(bool accepted) {
  std::lock_guard<std::mutex> lock(mu_);
  Bucket& bucket = window_.Current(Now());
  bucket.requests++;
  if (accepted) bucket.accepts++;
}

double AdaptiveThrottle::RejectProbability() {
  std::lock_guard<std::mutex> lock(mu_);
  return RejectProbabilityLocked(Now());
}

double AdaptiveThrottle::RejectProbabilityLocked(Clock::time_point now) {
  int64_t requests = 0;
  int64_t accepts = 0;
  window_.ForEach(now, /*include_current=*/true, [&](const Bucket& bucket) {
    requests += bucket.requests;
    accepts += bucket.accepts;
  });
  // With the defaults, 10 accepts in 30 requests give 30 - 5 - 15 = 10, over 31 about 0.32. An
  // empty window gives -5, raised to 0, and the + 1 avoids dividing by zero.
  const double excess = static_cast<double>(requests - options_.protection) -
                        options_.k * static_cast<double>(accepts);
  return std::max(0.0, excess / static_cast<double>(requests + 1));
}

}  // namespace corvex::framework::interceptors::internal
