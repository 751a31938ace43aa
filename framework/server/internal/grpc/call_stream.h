// How a call's answer travels from whichever thread produced it back to the
// loop that owns the call's connection, and what the connection hands a
// call's handler.
//
// A connection's HTTP/2 state is touched only by its own loop thread. A call
// answers through its CallStream: the answer is posted in the connection's
// Mailbox, and the connection's writer task, woken by the post, puts it on
// the wire. An answer made on the connection's own loop (the common case: the
// operation ran there) costs a lock and a task switch, no thread wake-up.
//
// Thread safety: CallStream and Mailbox::Post may be used from any thread;
// the rest of Mailbox belongs to the connection's writer.
#pragma once

#include <grpcpp/support/status.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/server/internal/grpc/grpc_wire.h"
#include "lib/task/condition_variable.h"

namespace corvex::framework::internal {

// What reaches a connection from outside its loop.
struct Letter {
  enum class Kind {
    kMessage,  // one more answer message on `stream`, framed (FramedMessage)
    kFinish,   // the end of `stream`'s answer, with its status
    kAnswer,   // a unary answer: the framed message (OK status) or the status alone
    kStop,     // the graceful stop: no new calls, those begun run to their end
    kClose,    // end the connection now
  };
  Kind kind = Kind::kMessage;
  int32_t stream = 0;
  std::string message;
  grpc::Status status;
};

class Mailbox {
 public:
  void Post(Letter letter);

  // Bytes the letters not yet taken hold, by what they allocated.
  int64_t queued_bytes() const { return queued_bytes_.load(std::memory_order_relaxed); }

  // What the connection holds for its caller and how many of its calls are
  // in progress, as its loop last counted them: read by the server's stop
  // and by the process's memory budget from other threads.
  int64_t held_bytes() const { return held_bytes_.load(std::memory_order_relaxed); }
  int calls_in_progress() const { return calls_in_progress_.load(std::memory_order_relaxed); }
  void set_held_bytes(int64_t bytes) { held_bytes_.store(bytes, std::memory_order_relaxed); }
  void add_calls_in_progress(int delta) {
    calls_in_progress_.fetch_add(delta, std::memory_order_relaxed);
  }

  // Wakes the writer without a letter: the connection has bytes to write.
  void Kick();

  // Suspends the writer until there are letters or a kick; takes them all.
  void Take(std::vector<Letter>& letters);

 private:
  std::mutex mu_;
  task::ConditionVariable ready_;
  std::vector<Letter> letters_;  // Guarded by mu_.
  bool kicked_ = false;          // Guarded by mu_.
  std::atomic<int64_t> queued_bytes_{0};
  std::atomic<int64_t> held_bytes_{0};
  std::atomic<int> calls_in_progress_{0};
};

// What a letter holds in memory, for the connection's budget.
int64_t LetterCost(const Letter& letter);

// Where one call's answer goes. Cheap to copy; outlives its connection
// harmlessly (answers for a gone connection are dropped).
class CallStream {
 public:
  CallStream(std::shared_ptr<Mailbox> mailbox, int32_t id)
      : mailbox_(std::move(mailbox)), id_(id) {}

  void Send(std::string_view message) const;
  void Finish(grpc::Status status) const;
  // A unary call's whole answer in one letter: the framed message (FrameFor,
  // then the message written after the prefix) when status is OK.
  void Answer(std::string framed, grpc::Status status) const;

 private:
  std::shared_ptr<Mailbox> mailbox_;
  int32_t id_;
};

// One call as its handler sees the request side. Called on the connection's
// loop only, in this order: OnMessage for each whole request message, then
// OnHalfClose once the caller has sent everything, or OnCancel at any point
// when the stream ends before its answer (the caller reset it, or the
// connection ended). After OnCancel nothing more is called.
class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  virtual void OnMessage(std::string message) = 0;
  virtual void OnHalfClose() = 0;
  virtual void OnCancel() {}
};

}  // namespace corvex::framework::internal
