// The memory every connection of the server holds for its callers, counted
// together, so that many connections each within their own limit cannot
// pass what the process may use (the pod's memory limit).
//
// Each connection adds what it holds as its loop counts it; the sum is read
// by every connection before it takes a new stream.
//
// Thread-safe.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "framework/server/connection_usage.h"

namespace corvex::framework::internal {

class MemoryBudget final : public ConnectionUsage {
 public:
  explicit MemoryBudget(int64_t limit) : limit_(limit) {}

  void Add(int64_t delta) { held_.fetch_add(delta, std::memory_order_relaxed); }
  int64_t held() const override { return held_.load(std::memory_order_relaxed); }
  int64_t limit() const override { return limit_; }

  // Connections open, each with its share counted in held().
  void AddConnection(int delta) { connections_.fetch_add(delta, std::memory_order_relaxed); }
  int64_t connections() const override { return connections_.load(std::memory_order_relaxed); }

  // Past the limit, a connection that holds more than its fair share (the
  // limit over the connections open) takes no new streams, so that callers
  // who hold little are still served; half as far again, the connections
  // that hold the most are closed.
  bool Exceeded() const { return held() > limit_; }
  bool FarExceeded() const { return held() > limit_ + limit_ / 2; }
  int64_t fair_share() const { return limit_ / std::max<int64_t>(1, connections()); }

 private:
  const int64_t limit_;
  std::atomic<int64_t> held_{0};
  std::atomic<int64_t> connections_{0};
};

}  // namespace corvex::framework::internal
