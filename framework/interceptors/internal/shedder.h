// Adaptive load shedding in the manner of BBR congestion control: while the
// CPU is over its threshold (or within a cool-off after the last refusal),
// admit a call only if the calls in flight stay within what the server has
// shown it can carry: the most calls finished in one bucket of the window
// times the lowest average latency of a bucket, over the bucket's length.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "framework/interceptors/internal/rolling_window.h"

namespace corvex::framework::interceptors::internal {

class AdaptiveShedder {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    int64_t cpu_threshold = 900;             // per mille
    std::function<int64_t()> cpu;            // current usage, per mille
    std::function<Clock::time_point()> now;  // empty: the real clock
    Clock::duration window = std::chrono::seconds(5);
    std::size_t buckets = 50;
    Clock::duration cool_off = std::chrono::seconds(1);
  };

  struct Stats {
    int64_t shed = 0;
    int64_t passed = 0;
    int64_t in_flight = 0;
  };

  explicit AdaptiveShedder(Options options);

  // The start time of an admitted call, which must be handed to Done when it
  // ends; nothing when the call is refused.
  std::optional<Clock::time_point> Admit();
  void Done(Clock::time_point start);

  // Calls the recent window can carry at once; nothing while it has no data.
  std::optional<double> MaxInFlight();

  Stats stats();

 private:
  struct Bucket {
    int64_t passed = 0;
    double latency_ms = 0;  // sum over the passed calls
  };

  std::optional<double> MaxInFlightLocked(Clock::time_point now);  // Requires mu_.
  Clock::time_point Now() const { return options_.now ? options_.now() : Clock::now(); }

  const Options options_;
  std::mutex mu_;
  RollingWindow<Bucket> window_;                // Guarded by mu_.
  int64_t in_flight_ = 0;                       // Guarded by mu_.
  int64_t shed_ = 0;                            // Guarded by mu_.
  int64_t passed_ = 0;                          // Guarded by mu_.
  std::optional<Clock::time_point> last_shed_;  // Guarded by mu_.
};

}  // namespace corvex::framework::interceptors::internal
