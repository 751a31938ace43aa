// The memory every connection of the server holds for its callers, counted
// together, so that many connections each within their own limit cannot
// pass what the process may use (the pod's memory limit).
//
// Each connection adds what it holds as its loop counts it; the sum is read
// by every connection before it takes a new stream.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>

namespace corvex::framework::internal {

class MemoryBudget {
 public:
  explicit MemoryBudget(int64_t limit) : limit_(limit) {}

  void Add(int64_t delta) { held_.fetch_add(delta, std::memory_order_relaxed); }
  int64_t held() const { return held_.load(std::memory_order_relaxed); }
  int64_t limit() const { return limit_; }

  // Past the limit connections take no new streams; half as far again, the
  // connection that holds the most is closed.
  bool Exceeded() const { return held() > limit_; }
  bool FarExceeded() const { return held() > limit_ + limit_ / 2; }

 private:
  const int64_t limit_;
  std::atomic<int64_t> held_{0};
};

}  // namespace corvex::framework::internal
