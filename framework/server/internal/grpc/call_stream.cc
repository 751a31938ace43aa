/*
 * Moves answers from the threads that make them to the connection's writer, and keeps a running
 * count of the bytes waiting. CallStream wraps each answer in a letter, Post counts and queues it,
 * and Take removes the batch and its cost.
 */
#include "framework/server/internal/grpc/call_stream.h"

#include <utility>

namespace corvex::framework::internal {

int64_t LetterCost(const Letter& letter) {
  return static_cast<int64_t>(sizeof(Letter) + letter.message.capacity() +
                              letter.status.error_message().capacity());
}

void Mailbox::Post(Letter letter) {
  // Counted before the letter is queued, so Take cannot subtract a cost that has not been added
  // yet.
  queued_bytes_.fetch_add(LetterCost(letter), std::memory_order_relaxed);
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
  letters.swap(letters_);
  int64_t taken = 0;
  for (const Letter& letter : letters) taken += LetterCost(letter);
  queued_bytes_.fetch_sub(taken, std::memory_order_relaxed);
}

void CallStream::Send(std::string_view message) const {
  mailbox_->Post({Letter::Kind::kMessage, id_, FramedMessage(message), grpc::Status::OK});
}

void CallStream::Finish(grpc::Status status) const {
  mailbox_->Post({Letter::Kind::kFinish, id_, std::string(), std::move(status)});
}

// Unlike Send, this adds no prefix: the bytes must already be framed.
void CallStream::Answer(std::string framed, grpc::Status status) const {
  mailbox_->Post({Letter::Kind::kAnswer, id_, std::move(framed), std::move(status)});
}

}  // namespace corvex::framework::internal
