/*
 * Carries the answers of calls to whoever empties the mailbox they share. The CallStream methods
 * post letters marked with their stream id, and Take sleeps until there is a letter or a kick,
 * then hands over the whole batch in posting order.
 */
#include "framework/server/internal/call_stream.h"

#include <utility>

namespace corvex::framework::internal {

void Mailbox::Post(Letter letter) {
  {
    std::lock_guard lock(mu_);
    letters_.push_back(std::move(letter));
  }
  ready_.NotifyOne();
}

void Mailbox::Kick() {
  {
    std::lock_guard lock(mu_);
    kicked_ = true;
  }
  ready_.NotifyOne();
}

void Mailbox::Take(std::vector<Letter>& letters) {
  std::unique_lock lock(mu_);
  ready_.Wait(lock, [this] { return kicked_ || !letters_.empty(); });
  kicked_ = false;
  // The vector passed in becomes the new queue, so it must come in empty.
  letters.swap(letters_);
}

void CallStream::Send(std::string message) const {
  mailbox_->Post({Letter::Kind::kMessage, id_, std::move(message), grpc::Status::OK});
}

void CallStream::Finish(grpc::Status status) const {
  mailbox_->Post({Letter::Kind::kFinish, id_, std::string(), std::move(status)});
}

void CallStream::Answer(std::string message, grpc::Status status) const {
  mailbox_->Post({Letter::Kind::kAnswer, id_, std::move(message), std::move(status)});
}

}  // namespace corvex::framework::internal
