#include "lib/mongodb/token_queue.h"

namespace corvex::mongodb {

void TokenQueue::Put() {
  std::unique_lock lock(mu_);
  if (held_ >= capacity_) {
    ++waiting_;
    waiters_changed_.notify_all();
    token_freed_.Wait(lock, [this] { return held_ < capacity_; });
    --waiting_;
  }
  ++held_;
}

void TokenQueue::Take() {
  std::lock_guard lock(mu_);
  if (held_ > 0) --held_;
  token_freed_.NotifyOne();
}

int64_t TokenQueue::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

int64_t TokenQueue::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

void TokenQueue::WaitForWaiters(int64_t count) {
  std::unique_lock lock(mu_);
  waiters_changed_.wait(lock, [&] { return waiting_ >= count; });
}

}  // namespace corvex::mongodb
