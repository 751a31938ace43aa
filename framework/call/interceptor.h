// The call interceptor interface and the chain that runs them.
//
// An interceptor wraps the rest of the chain: it may answer the call itself
// (call done without calling next) or call next with a continuation that looks
// at the rest's outcome and then calls done. Each call's chain answers through
// its done exactly once, on whichever thread produced the answer: the loop
// thread that carries the call, the time-out's timer, or the thread that
// cancelled the call (the caller's reset, the server's stop).
//
// The server starts the chain on the reader task of the call's connection,
// which must never wait for a store. The interceptors before the first one
// that may wait (waits() is true) run there; that one and everything after
// it, the operation included, run on a task of their own (lib/task), started
// on the same loop and counted in the chain's group of operations. (Which
// interceptors the server has, and in which order, is stated in
// framework/startup/interceptor_list.h.) So one thread carries a call from
// its request's bytes to its answer, and a waiting operation holds no
// thread; but it holds a task's stack and its call's memory, so the chain
// admits at most OperationCounts::limit live operations (answered or not):
// beyond it, or when no task can be had, a call is refused at once with
// UNKNOWN "service overloaded", before anything is spent on it. Without a
// group everything runs where the chain was started.
//
// The chain is built once at server creation and shared by all calls, so a
// Next stays valid for the life of the server, also on another task or thread.
// Interceptors are called from many threads at once and must be thread-safe.
// An exception thrown by the operation, or by an interceptor that runs on the
// operation's task, reaches the continuations as Outcome::error; the
// interceptors before the task must not throw.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/call/call.h"
#include "lib/task/group.h"

namespace corvex::framework {

class Chain;

// What the rest of the chain answered: a status, or the exception it threw.
struct Outcome {
  grpc::Status status;
  std::exception_ptr error;
};

// Receives a call's outcome, once.
using Done = std::function<void(Outcome)>;

// The rest of the chain after one interceptor. Cheap to copy.
class Next {
 public:
  Next(const Chain* chain, std::size_t index, bool on_task)
      : chain_(chain), index_(index), on_task_(on_task) {}
  void operator()(const std::shared_ptr<Call>& call, Done done) const;

 private:
  const Chain* chain_;
  std::size_t index_;
  bool on_task_;
};

class Interceptor {
 public:
  virtual ~Interceptor() = default;
  // A short name for logs and tests: "tracing", "recovery", "timeout", ...
  virtual std::string_view name() const = 0;
  // True when the interceptor may wait on I/O: it then runs on the
  // operation's task.
  virtual bool waits() const { return false; }
  virtual void Intercept(const std::shared_ptr<Call>& call, const Next& next, Done done) = 0;
};

// Live operations against their limit; shared with whoever reports them.
struct OperationCounts {
  explicit OperationCounts(int64_t limit) : limit(limit) {}
  const int64_t limit;  // 0: no limit
  std::atomic<int64_t> live{0};
  std::atomic<int64_t> refused{0};  // calls refused at the limit or for want of a task
};

// Interceptors in call order, outermost first; after the last one the call's
// operation runs, always on a task when there is a group of operations.
class Chain {
 public:
  // `operations` (may be null) must outlive every call the chain starts;
  // `counts` (may be null: no limit) admits the operations.
  explicit Chain(std::vector<std::shared_ptr<Interceptor>> interceptors,
                 task::Group* operations = nullptr,
                 std::shared_ptr<OperationCounts> counts = nullptr);

  // Starts the call; `done` receives its outcome, possibly on another thread.
  void Start(const std::shared_ptr<Call>& call, Done done) const;

  // Runs the call and waits for its answer; rethrows the operation's
  // exception. For tools and tests.
  grpc::Status Run(const std::shared_ptr<Call>& call) const;

 private:
  friend class Next;
  // Runs the chain from `index` on a task of the group, or refuses the call.
  void SpawnRest(std::size_t index, const std::shared_ptr<Call>& call, Done done) const;

  const std::vector<std::shared_ptr<Interceptor>> interceptors_;
  task::Group* const operations_;
  const std::shared_ptr<OperationCounts> counts_;
  // Index of the first element that runs on the task (size: the operation).
  const std::size_t first_on_task_;
};

}  // namespace corvex::framework
