// A ring of time buckets covering the recent past, for the breaker's and the
// shedder's statistics.
//
// Not thread-safe: the owner guards it.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

namespace corvex::framework::interceptors::internal {

// Bucket is a plain value type; a value-initialised Bucket is an empty one.
template <class Bucket>
class RollingWindow {
 public:
  using Clock = std::chrono::steady_clock;

  RollingWindow(std::size_t buckets, Clock::duration width, Clock::time_point start)
      : width_(width), buckets_(buckets == 0 ? 1 : buckets), current_start_(start) {}

  Clock::duration width() const { return width_; }

  // The bucket that `now` falls in, after clearing the ones that fell out.
  Bucket& Current(Clock::time_point now) {
    Advance(now);
    return buckets_[current_];
  }

  // Visits the buckets of the window ending at `now`; with include_current
  // false, only the finished ones.
  template <class Visit>
  void ForEach(Clock::time_point now, bool include_current, Visit visit) {
    Advance(now);
    for (std::size_t i = 0; i < buckets_.size(); ++i) {
      if (i == current_ && !include_current) continue;
      visit(buckets_[i]);
    }
  }

 private:
  void Advance(Clock::time_point now) {
    if (now < current_start_ + width_) return;
    const auto steps = static_cast<std::size_t>((now - current_start_) / width_);
    const std::size_t cleared = steps < buckets_.size() ? steps : buckets_.size();
    for (std::size_t i = 1; i <= cleared; ++i)
      buckets_[(current_ + i) % buckets_.size()] = Bucket{};
    current_ = (current_ + steps) % buckets_.size();
    current_start_ += width_ * static_cast<Clock::rep>(steps);
  }

  const Clock::duration width_;
  std::vector<Bucket> buckets_;
  std::size_t current_ = 0;
  Clock::time_point current_start_;
};

}  // namespace corvex::framework::interceptors::internal
