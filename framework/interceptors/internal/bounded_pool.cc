/*
 * Submitters and a fixed set of worker threads meet at one mutex-guarded queue: a full queue holds
 * a submitter back until its time limit, and an empty one holds the workers. On shutdown the
 * workers drain what is queued before they exit.
 */
#include "framework/interceptors/internal/bounded_pool.h"

#include <utility>

namespace corvex::framework::interceptors::internal {

BoundedPool::BoundedPool(std::size_t threads, std::size_t capacity)
    : capacity_(capacity == 0 ? 1 : capacity) {
  // Zero threads becomes one, since a queue without a worker would never drain.
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
}

BoundedPool::~BoundedPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& thread : threads_) thread.join();
}

bool BoundedPool::Submit(std::function<void()> task, std::chrono::system_clock::time_point until) {
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (!room_.wait_until(lock, until, [&] { return stopping_ || tasks_.size() < capacity_; }) ||
        stopping_) {
      return false;
    }
    tasks_.push_back(std::move(task));
  }
  ready_.notify_one();
  return true;
}

void BoundedPool::Work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mu_);
      ready_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;  // stopping, and nothing left to run
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // The lock is already released, so other threads can queue and take tasks while this one runs.
    room_.notify_one();
    task();
  }
}

}  // namespace corvex::framework::interceptors::internal
