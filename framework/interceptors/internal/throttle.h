// Adaptive client-side throttling (the SRE book's "requests vs accepts"): a
// call is refused with the probability
//   max(0, (requests - protection - k * accepts) / (requests + 1))
// over a sliding window, so that a failing method sheds work in proportion to
// how much of it fails. `protection` keeps a handful of failures in a quiet
// window from refusing the next calls.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include "framework/interceptors/internal/rolling_window.h"

namespace corvex::framework::interceptors::internal {

class AdaptiveThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    double k = 1.5;
    int64_t protection = 5;
    Clock::duration window = std::chrono::seconds(10);
    std::size_t buckets = 40;
    std::function<Clock::time_point()> now;  // empty: the real clock
    std::function<double()> random;          // uniform in [0, 1); empty: own generator
  };

  explicit AdaptiveThrottle(Options options);

  // False refuses the call; a refused call counts as a request that was not
  // accepted. An allowed call must be followed by Record.
  bool Allow();
  void Record(bool accepted);

  double RejectProbability();

 private:
  struct Bucket {
    int64_t requests = 0;
    int64_t accepts = 0;
  };

  double RejectProbabilityLocked(Clock::time_point now);  // Requires mu_.
  Clock::time_point Now() const { return options_.now ? options_.now() : Clock::now(); }

  const Options options_;
  std::mutex mu_;
  RollingWindow<Bucket> window_;  // Guarded by mu_.
};

}  // namespace corvex::framework::interceptors::internal
