#include "service/background_tasks.h"

#include <exception>
#include <new>

#include "lib/common/line_logger.h"
#include "lib/task/task.h"

namespace corvex::service {
namespace {

void RunGuarded(const std::string& label, const std::function<void()>& task) {
  // The store layers report their failures as results; anything that still
  // escapes must not end the task silently.
  try {
    task();
  } catch (const std::exception& error) {
    common::Println("background task failed:", label, error.what());
  } catch (...) {
    common::Println("background task failed:", label);
  }
}

}  // namespace

BackgroundTasks::~BackgroundTasks() { WaitIdle(Deadline::max()); }

void BackgroundTasks::Submit(std::string label, std::function<void()> task) {
  std::list<std::string>::iterator entry;
  {
    std::lock_guard lock(mu_);
    entry = running_.insert(running_.end(), std::move(label));
  }
  try {
    task::Spawn([this, entry, task = std::move(task)] {
      RunGuarded(*entry, task);
      std::lock_guard lock(mu_);
      running_.erase(entry);
      if (running_.empty()) idle_.notify_all();
    });
  } catch (const std::bad_alloc& error) {
    // No task could be had (the process is at its limit of stacks): the
    // follow-up is lost like one that failed, and said so.
    common::Println("background task failed:", *entry, error.what());
    std::lock_guard lock(mu_);
    running_.erase(entry);
    if (running_.empty()) idle_.notify_all();
  }
}

bool BackgroundTasks::WaitIdle(Deadline deadline) {
  std::unique_lock lock(mu_);
  return idle_.wait_until(lock, deadline, [this] { return running_.empty(); });
}

bool BackgroundTasks::Drain(Deadline deadline) {
  std::list<std::string> left;
  {
    std::unique_lock lock(mu_);
    if (idle_.wait_until(lock, deadline, [this] { return running_.empty(); })) return true;
    left = running_;
  }
  for (const std::string& label : left) {
    common::Println("background task dropped at stop:", label);
  }
  return false;
}

namespace {

BackgroundTasks& ProcessTasks() {
  // Never destroyed: follow-ups may still run while static objects are torn
  // down after the stop left them behind.
  static BackgroundTasks* const tasks = new BackgroundTasks();
  return *tasks;
}

}  // namespace

void RunInBackground(std::string label, std::function<void()> task) {
  ProcessTasks().Submit(std::move(label), std::move(task));
}

bool WaitForBackgroundTasks(std::chrono::steady_clock::time_point deadline) {
  return ProcessTasks().WaitIdle(deadline);
}

bool DrainBackgroundTasks(std::chrono::steady_clock::time_point deadline) {
  return ProcessTasks().Drain(deadline);
}

}  // namespace corvex::service
