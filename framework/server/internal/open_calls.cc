#include "framework/server/internal/open_calls.h"

#include <vector>

namespace corvex::framework::internal {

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

void OpenCalls::AnswerAll(const grpc::Status& status) {
  std::vector<grpc::ServerUnaryReactor*> reactors;
  {
    std::lock_guard lock(mu_);
    while (head_ != nullptr) {
      Entry& entry = *head_;
      entry.claimed_ = true;
      UnlinkLocked(entry);
      reactors.push_back(entry.reactor_);
    }
  }
  // Outside the lock: gRPC may run the reactor's end (and so destroy the
  // entry) from within Finish. Nobody else answers a claimed call, so each
  // reactor lives until its Finish here.
  for (grpc::ServerUnaryReactor* reactor : reactors) reactor->Finish(status);
}

void OpenCalls::UnlinkLocked(Entry& entry) {
  if (entry.previous_ != nullptr) {
    entry.previous_->next_ = entry.next_;
  } else if (head_ == &entry) {
    head_ = entry.next_;
  }
  if (entry.next_ != nullptr) entry.next_->previous_ = entry.previous_;
  entry.previous_ = entry.next_ = nullptr;
}

}  // namespace corvex::framework::internal
