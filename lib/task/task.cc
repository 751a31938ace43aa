/*
 * Socket and timer waits go to the current loop when the caller is a task, and to poll or a thread
 * sleep otherwise. A Group counts its tasks under one mutex: Spawn adds, the end callback Ended
 * subtracts, and WaitIdle sleeps until the count is 0.
 */
#include "lib/task/task.h"

#include <poll.h>

#include <cerrno>
#include <thread>

#include "lib/task/group.h"
#include "lib/task/internal/scheduler.h"
#include "lib/task/wait.h"

namespace corvex::task {

using internal::Loop;

void Spawn(std::function<void()> body) { internal::SpawnTask(std::move(body), nullptr); }

bool InTask() { return Loop::CurrentTask() != nullptr; }

void Yield() {
  if (InTask()) Loop::Current()->Suspend(internal::Task::Switch::kYield);
}

std::size_t LoopCount() { return internal::Loops::Get().size(); }

short WaitFd(int fd, short events, Clock::time_point deadline) {
  if (InTask()) return Loop::Current()->WaitFd(fd, events, deadline);
  for (;;) {
    int timeout = -1;
    if (deadline != Clock::time_point::max()) {
      // Rounded up, so 0.3 ms left still polls for 1 ms instead of reporting a time-out early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return 0;
      // The cap keeps the value within poll's int: with 90 s left, one poll takes 60 s and the
      // next round the rest.
      timeout = static_cast<int>(std::min<int64_t>(left.count(), 60'000));
    }
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, timeout);
    if (n > 0) return p.revents;
    if (n < 0 && errno != EINTR) return POLLERR;
  }
}

void SleepUntil(Clock::time_point when) {
  if (InTask()) {
    Loop::Current()->SleepUntil(when);
    return;
  }
  std::this_thread::sleep_until(when);
}

void Group::Spawn(std::function<void()> body) {
  {
    std::lock_guard lock(mu_);
    // Counted before the start, since the task may end before SpawnTask returns.
    ++live_;
  }
  try {
    internal::SpawnTask(std::move(body), [this] { Ended(); });
  } catch (...) {
    // No task will run to call it, and a count left behind would keep WaitIdle from seeing 0.
    Ended();
    throw;
  }
}

void Group::Ended() {
  // Notified under the lock: the destructor may end the group as soon as it
  // sees live_ at 0.
  std::lock_guard lock(mu_);
  if (--live_ == 0) idle_.notify_all();
}

int64_t Group::live() const {
  std::lock_guard lock(mu_);
  return live_;
}

bool Group::WaitIdle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return idle_.wait_until(lock, deadline, [this] { return live_ == 0; });
}

}  // namespace corvex::task
