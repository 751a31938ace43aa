// A condition variable whose waiters, when they are tasks, hold no thread.
//
// The usual contract of std::condition_variable with a std::mutex: Wait
// unlocks the lock, suspends the calling task (or blocks the calling thread
// outside a task) until notified, and locks again before returning. Wakes
// come in the order the waiters started waiting; a notify with no waiter is
// lost, so always wait on a predicate. Notify may be called with or without
// the lock held.
//
// Thread-safe.
#pragma once

#include <mutex>

#include "lib/task/internal/waiter_list.h"

namespace corvex::task {

class ConditionVariable {
 public:
  ConditionVariable() = default;
  ConditionVariable(const ConditionVariable&) = delete;
  ConditionVariable& operator=(const ConditionVariable&) = delete;

  // Suspends the calling task.
  void Wait(std::unique_lock<std::mutex>& lock);
  template <class Predicate>
  void Wait(std::unique_lock<std::mutex>& lock, Predicate ready) {
    while (!ready()) Wait(lock);
  }

  void NotifyOne();
  void NotifyAll();

 private:
  internal::WaiterList waiters_;
};

}  // namespace corvex::task
