// The follow-up work of subscription grants (keyword reset and cache
// clearing), run beside the requests so that the answer does not wait for it.
//
// BackgroundExecutor runs tasks on a fixed number of worker threads from a
// bounded queue. When the queue is full, Submit runs the task on the calling
// thread instead: a burst of grants slows down rather than losing follow-up
// work or growing without bound. Thread-safe.
//
// Stop: Drain stops taking tasks (later ones run on the caller), lets the
// queued ones finish until the deadline, then drops whatever is still queued,
// logging one line per dropped task with its label, and lets the workers end.
// A task that is already running is never cut off.
//
// The process-wide executor (RunInBackground) is made on first use with 4
// workers and room for 1024 queued tasks; the entry point calls
// DrainBackgroundTasks within its stop window once serving has ended.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvex::service {

class BackgroundExecutor {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  BackgroundExecutor(size_t workers, size_t capacity);
  BackgroundExecutor(const BackgroundExecutor&) = delete;
  BackgroundExecutor& operator=(const BackgroundExecutor&) = delete;
  // Drains without a deadline.
  ~BackgroundExecutor();

  // Queues task; label names it in the line logged if it is dropped.
  void Submit(std::string label, std::function<void()> task);

  // Waits until no task is queued or running; false when the deadline came
  // first. Taking tasks goes on.
  bool WaitIdle(Deadline deadline);

  // See the file comment. True when every task ran to its end.
  bool Drain(Deadline deadline);

 private:
  struct Task {
    std::string label;
    std::function<void()> run;
  };

  void Work();
  static void RunGuarded(const Task& task);

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Task> queue_;  // Guarded by mu_.
  size_t running_ = 0;      // Guarded by mu_.
  bool stopping_ = false;   // Guarded by mu_.
  std::vector<std::thread> workers_;
};

// Queues a task on the process-wide executor.
void RunInBackground(std::string label, std::function<void()> task);

// WaitIdle of the process-wide executor (for tests that check follow-up work).
bool WaitForBackgroundTasks(std::chrono::steady_clock::time_point deadline);

// Drain of the process-wide executor.
bool DrainBackgroundTasks(std::chrono::steady_clock::time_point deadline);

}  // namespace corvex::service
