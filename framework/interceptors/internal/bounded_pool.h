// A fixed set of threads with a bounded queue, on which the time-out runs the
// operations it watches.
//
// Thread safety: Submit may be called from any thread. The destructor lets
// every queued task run to its end, then joins the threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace corvex::framework::interceptors::internal {

class BoundedPool {
 public:
  BoundedPool(std::size_t threads, std::size_t capacity);
  ~BoundedPool();

  BoundedPool(const BoundedPool&) = delete;
  BoundedPool& operator=(const BoundedPool&) = delete;

  // Queues task, waiting until `until` for room; false when none came. A task
  // must not let an exception escape.
  bool Submit(std::function<void()> task, std::chrono::system_clock::time_point until);

 private:
  void Work();

  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable ready_;            // a task was queued, or stopping
  std::condition_variable room_;             // a task left the queue
  std::deque<std::function<void()>> tasks_;  // Guarded by mu_.
  bool stopping_ = false;                    // Guarded by mu_.
  std::vector<std::thread> threads_;
};

}  // namespace corvex::framework::interceptors::internal
