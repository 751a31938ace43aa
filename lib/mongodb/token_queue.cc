#include "lib/mongodb/token_queue.h"

namespace corvex::mongodb {

void TokenQueue::Put() {
  std::unique_lock lock(mu_);
  if (held_ >= capacity_) {
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return held_ < capacity_; });
    --waiting_;
  }
  ++held_;
}

void TokenQueue::Take() {
  std::lock_guard lock(mu_);
  if (held_ > 0) --held_;
  changed_.notify_all();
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
  changed_.wait(lock, [&] { return waiting_ >= count; });
}

}  // namespace corvex::mongodb
