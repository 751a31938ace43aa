#include "lib/mongodb/token_queue.h"

namespace corvex::mongodb {

void TokenQueue::Put() {
  std::unique_lock lock(mu_);
  // A newcomer queues behind those already waiting even when a token is
  // free for a moment: that token is on its way to the oldest waiter.
  if (held_ < capacity_ && waiters_.empty()) {
    ++held_;
    return;
  }
  Waiter waiter;
  waiters_.push_back(&waiter);
  waiters_changed_.notify_all();
  waiter.handed.Wait(lock, [&] { return waiter.token; });
  // The token was counted in held_ by the hand-over.
}

void TokenQueue::Take() {
  std::lock_guard lock(mu_);
  if (waiters_.empty()) {
    if (held_ > 0) --held_;
    return;
  }
  // Straight to the oldest waiter, so that no caller arriving before it
  // wakes can take the token first. Notified under the lock: the waiter
  // cannot see its token, return and end its Waiter before this is over.
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->token = true;
  next->handed.NotifyOne();
}

int64_t TokenQueue::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

int64_t TokenQueue::waiting() const {
  std::lock_guard lock(mu_);
  return static_cast<int64_t>(waiters_.size());
}

void TokenQueue::WaitForWaiters(int64_t count) {
  std::unique_lock lock(mu_);
  waiters_changed_.wait(lock, [&] { return static_cast<int64_t>(waiters_.size()) >= count; });
}

}  // namespace corvex::mongodb
