// A group of tasks that someone may want to wait for: the operations of a
// server, the follow-up work of grants.
//
// Spawn starts a task (task.h) counted in the group until it ends. WaitIdle
// blocks a thread (never call it on a task) until no task of the group is
// left or the deadline passes; tasks still running then go on, the group only
// stops waiting for them. Destroying the group waits for its last task, on a
// thread; process-wide groups that may leave tasks behind are never
// destroyed.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace corvex::task {

class Group {
 public:
  Group() = default;
  ~Group() { WaitIdle(std::chrono::steady_clock::time_point::max()); }
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Throws as task::Spawn does, and then counts nothing.
  void Spawn(std::function<void()> body);

  // Tasks started and not yet ended.
  int64_t live() const;

  // True when the group became empty before the deadline.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline);

 private:
  void Ended();

  mutable std::mutex mu_;
  std::condition_variable idle_;
  int64_t live_ = 0;  // Guarded by mu_.
};

}  // namespace corvex::task
