#include "service/background_tasks.h"

#include <exception>
#include <utility>

#include "lib/common/line_logger.h"

namespace corvex::service {

BackgroundExecutor::BackgroundExecutor(size_t workers, size_t capacity) : capacity_(capacity) {
  workers_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { Work(); });
}

BackgroundExecutor::~BackgroundExecutor() { Drain(Deadline::max()); }

void BackgroundExecutor::Submit(std::string label, std::function<void()> task) {
  Task queued{std::move(label), std::move(task)};
  {
    std::lock_guard lock(mu_);
    if (!stopping_ && queue_.size() < capacity_) {
      queue_.push_back(std::move(queued));
      changed_.notify_all();
      return;
    }
  }
  RunGuarded(queued);
}

bool BackgroundExecutor::WaitIdle(Deadline deadline) {
  std::unique_lock lock(mu_);
  return changed_.wait_until(lock, deadline, [this] { return queue_.empty() && running_ == 0; });
}

bool BackgroundExecutor::Drain(Deadline deadline) {
  std::deque<Task> dropped;
  bool finished = false;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    changed_.notify_all();
    finished =
        changed_.wait_until(lock, deadline, [this] { return queue_.empty() && running_ == 0; });
    dropped.swap(queue_);
    changed_.notify_all();
  }
  for (const Task& task : dropped) {
    common::Println("background task dropped at stop:", task.label);
  }
  // With nothing running the workers are ending now. A worker still inside a
  // task finishes it and ends on its own; the destructor joins it.
  if (finished) {
    for (std::thread& worker : workers_) {
      if (worker.joinable()) worker.join();
    }
  }
  return finished && dropped.empty();
}

void BackgroundExecutor::Work() {
  std::unique_lock lock(mu_);
  while (true) {
    changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping and nothing left
    Task task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    RunGuarded(task);
    lock.lock();
    --running_;
    changed_.notify_all();
  }
}

void BackgroundExecutor::RunGuarded(const Task& task) {
  // The store layers report their failures as results; anything that still
  // escapes must not end a worker or the process.
  try {
    task.run();
  } catch (const std::exception& error) {
    common::Println("background task failed:", task.label, error.what());
  } catch (...) {
    common::Println("background task failed:", task.label);
  }
}

namespace {

BackgroundExecutor& ProcessExecutor() {
  // Never destroyed: tasks may still run while static objects are torn down
  // after an ungraceful end; DrainBackgroundTasks is the orderly way out.
  static BackgroundExecutor* const executor = new BackgroundExecutor(4, 1024);
  return *executor;
}

}  // namespace

void RunInBackground(std::string label, std::function<void()> task) {
  ProcessExecutor().Submit(std::move(label), std::move(task));
}

bool WaitForBackgroundTasks(std::chrono::steady_clock::time_point deadline) {
  return ProcessExecutor().WaitIdle(deadline);
}

bool DrainBackgroundTasks(std::chrono::steady_clock::time_point deadline) {
  return ProcessExecutor().Drain(deadline);
}

}  // namespace corvex::service
