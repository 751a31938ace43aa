// Adaptive throttling of a failing method ("requests vs accepts"): a call is
// refused with the probability
//   max(0, (requests - protection - k * accepts) / (requests + 1))
// where requests and accepts count only the calls that ran, over a short
// rolling window. A failing method therefore sheds work in proportion to how
// much of it fails, and comes back as soon as the calls that still run
// succeed: refused calls never enter the window, so refusing cannot feed
// itself, and the window is short enough that the failures of an outage are
// gone about a second after it ends. `protection` keeps a handful of failures
// in a quiet window from refusing the next calls.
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
    // A second is long enough to see a method fail under load and short
    // enough that a store that answers again gets full service within it,
    // whatever the length of the outage.
    Clock::duration window = std::chrono::seconds(1);
    std::size_t buckets = 10;
    std::function<Clock::time_point()> now;  // empty: the real clock
    std::function<double()> random;          // uniform in [0, 1); empty: own generator
  };

  explicit AdaptiveThrottle(Options options);

  // False refuses the call; a refused call leaves the statistics alone. An
  // allowed call must be followed by Record.
  bool Allow();
  // The outcome of a call that ran: accepted unless it failed by a fault of
  // the server.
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
