/*
 * Workers sleep on one condition variable and take tasks from the front of a shared deque, while
 * mu_ guards both the deque and the stop flag that ends their loops.
 */
#include "framework/server/worker_pool.h"

#include <algorithm>
#include <utility>

namespace corvex::framework {

WorkerPool::WorkerPool(std::size_t threads, std::size_t queue_capacity)
    : capacity_(queue_capacity) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::Submit(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ || tasks_.size() >= capacity_) return false;
    tasks_.push_back(std::move(task));
  }
  ready_.notify_one();
  return true;
}

bool WorkerPool::stopping() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stopping_;
}

void WorkerPool::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under mu_, so a worker about to wait cannot miss the notification and leave join
    // hanging.
    stopping_ = true;
  }
  ready_.notify_all();
  // A concurrent second caller blocks here until the joins finish, and no thread is joined twice.
  std::call_once(joined_, [this] {
    for (auto& thread : threads_) thread.join();
  });
}

std::size_t WorkerPool::DefaultSize() {
  return std::max<std::size_t>(64, 8 * std::thread::hardware_concurrency());
}

void WorkerPool::Work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mu_);
      ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;  // stopping and drained
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Runs outside the lock, so a slow task holds up neither Submit nor the other workers.
    task();
  }
}

}  // namespace corvex::framework
