/*
 * Links open calls into a list through their own entries, under one mutex: claiming an entry
 * unlinks it, and the last to leave wakes WaitEmpty.
 */
#include "framework/server/internal/grpc/open_calls.h"

namespace corvex::framework::internal {

// The list holds bare pointers, so an entry must stay alive until it is claimed.
void OpenCalls::Add(Entry& entry) {
  std::lock_guard lock(mu_);
  entry.next_ = head_;
  if (head_ != nullptr) head_->previous_ = &entry;
  head_ = &entry;
}

bool OpenCalls::Claim(Entry& entry) {
  std::lock_guard lock(mu_);
  if (entry.claimed_) return false;
  entry.claimed_ = true;
  UnlinkLocked(entry);
  return true;
}

bool OpenCalls::WaitEmpty(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return empty_.wait_until(lock, deadline, [this] { return head_ == nullptr; });
}

void OpenCalls::UnlinkLocked(Entry& entry) {
  if (entry.previous_ != nullptr) {
    entry.previous_->next_ = entry.next_;
  } else if (head_ == &entry) {
    // An entry that was never added has no predecessor either, hence the check against the head.
    head_ = entry.next_;
  }
  if (entry.next_ != nullptr) entry.next_->previous_ = entry.previous_;
  entry.previous_ = entry.next_ = nullptr;
  if (head_ == nullptr) empty_.notify_all();
}

}  // namespace corvex::framework::internal
