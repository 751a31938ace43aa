// A bounded queue of tokens that caps how many document operations run at once.
//
// Each running operation holds one token. Put waits, without time-out and in
// the order the waiters came, while all `capacity` tokens are held; on a task
// (lib/task) the wait suspends the task and holds no thread. Take gives one
// back, straight to the oldest waiter when there is one, so a caller that
// comes later never overtakes one already waiting. Safe for concurrent use.
// The counters are for metrics and for tests that must see a caller waiting
// without timing it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "lib/task/condition_variable.h"

namespace corvex::mongodb {

class TokenQueue {
 public:
  explicit TokenQueue(int64_t capacity) : capacity_(capacity) {}
  TokenQueue(const TokenQueue&) = delete;
  TokenQueue& operator=(const TokenQueue&) = delete;

  // Suspends the calling task while all tokens are held.
  void Put();
  void Take();

  int64_t capacity() const { return capacity_; }
  int64_t held() const;
  int64_t waiting() const;

  // Blocks until at least `count` callers wait in Put.
  void WaitForWaiters(int64_t count);

 private:
  // One caller waiting in Put; Take sets `token` and wakes it.
  struct Waiter {
    task::ConditionVariable handed;
    bool token = false;  // Guarded by mu_.
  };

  const int64_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable waiters_changed_;  // for WaitForWaiters
  int64_t held_ = 0;                         // Guarded by mu_. Tokens handed over included.
  std::deque<Waiter*> waiters_;              // Guarded by mu_. Oldest first.
};

}  // namespace corvex::mongodb
