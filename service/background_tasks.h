// The follow-up work of subscription grants (keyword reset and cache
// clearing), each run as a task of its own (lib/task) beside the request, so
// that the answer never waits for it and a follow-up that waits on a store
// holds no thread.
//
// BackgroundTasks starts every submitted function at once on a task and keeps
// the labels of those still running. Nothing is queued and nothing runs on
// the caller, whatever the number. Thread-safe.
//
// Stop: Drain waits until every follow-up has ended or the deadline passes,
// then logs one line per follow-up still running, with its label, and leaves
// it behind (a running follow-up is never cut off while the process lives).
//
// The process-wide instance (RunInBackground) is made on first use; the
// entry point calls DrainBackgroundTasks within its stop window once serving
// has ended.
//
// Nothing here suspends the calling task: Submit and RunInBackground only
// start a task, and the waits (WaitIdle, Drain, their process-wide forms and
// the destructor) block their thread, so they are never called on a task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>

namespace corvex::service {

class BackgroundTasks {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  BackgroundTasks() = default;
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;
  // Waits for the follow-ups still running: they point at this.
  ~BackgroundTasks();

  // Starts task; label names it in the line logged if the stop leaves it.
  void Submit(std::string label, std::function<void()> task);

  // Waits (on a thread, never on a task) until no follow-up runs; false when
  // the deadline came first.
  bool WaitIdle(Deadline deadline);

  // See the file comment. True when every follow-up ran to its end.
  bool Drain(Deadline deadline);

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  std::list<std::string> running_;  // Guarded by mu_: labels of running tasks.
};

// Starts a follow-up on the process-wide instance.
void RunInBackground(std::string label, std::function<void()> task);

// WaitIdle of the process-wide instance (for tests that check follow-up work).
bool WaitForBackgroundTasks(std::chrono::steady_clock::time_point deadline);

// Drain of the process-wide instance.
bool DrainBackgroundTasks(std::chrono::steady_clock::time_point deadline);

}  // namespace corvex::service
