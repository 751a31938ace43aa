#include "framework/call/interceptor.h"

#include <algorithm>
#include <future>
#include <new>

#include "framework/log/log.h"

namespace corvex::framework {
namespace {

// The load-shedding answer: a caller treats both refusals alike.
constexpr char kOverloadedMessage[] = "service overloaded";

class AnswerOnce {
 public:
  explicit AnswerOnce(Done done) : done_(std::move(done)) {}
  void Give(Outcome outcome) {
    if (given_.exchange(true, std::memory_order_acq_rel)) return;
    Done done = std::move(done_);
    done(std::move(outcome));
  }

 private:
  std::atomic<bool> given_{false};
  Done done_;  // Only the first Give touches it.
};

std::size_t FirstWaiting(const std::vector<std::shared_ptr<Interceptor>>& interceptors) {
  auto it = std::find_if(interceptors.begin(), interceptors.end(),
                         [](const auto& interceptor) { return interceptor->waits(); });
  return static_cast<std::size_t>(it - interceptors.begin());
}

}  // namespace

Chain::Chain(std::vector<std::shared_ptr<Interceptor>> interceptors, task::Group* operations,
             std::shared_ptr<OperationCounts> counts)
    : interceptors_(std::move(interceptors)),
      operations_(operations),
      counts_(std::move(counts)),
      first_on_task_(FirstWaiting(interceptors_)) {}

void Chain::Start(const std::shared_ptr<Call>& call, Done done) const {
  Next(this, 0, false)(call, std::move(done));
}

grpc::Status Chain::Run(const std::shared_ptr<Call>& call) const {
  std::promise<Outcome> answered;
  std::future<Outcome> answer = answered.get_future();
  Start(call, [&answered](Outcome outcome) { answered.set_value(std::move(outcome)); });
  Outcome outcome = answer.get();
  if (outcome.error) std::rethrow_exception(outcome.error);
  return outcome.status;
}

void Chain::SpawnRest(std::size_t index, const std::shared_ptr<Call>& call, Done done) const {
  if (counts_ && counts_->limit > 0 &&
      counts_->live.fetch_add(1, std::memory_order_relaxed) >= counts_->limit) {
    counts_->live.fetch_sub(1, std::memory_order_relaxed);
    counts_->refused.fetch_add(1, std::memory_order_relaxed);
    return done({grpc::Status(grpc::StatusCode::UNKNOWN, kOverloadedMessage), nullptr});
  }
  if (counts_ && counts_->limit <= 0) counts_->live.fetch_add(1, std::memory_order_relaxed);
  // Whoever answers first, the chain or an exception out of an interceptor
  // on the task, answers; Done may be called once only.
  auto answer = std::make_shared<AnswerOnce>(std::move(done));
  try {
    operations_->Spawn([this, index, call, answer, counts = counts_] {
      // The task is not the call's first thread: without the scope its lines
      // would lose the call's trace id.
      log::TraceScope scope(call->trace_id, call->span_id);
      try {
        Next(this, index, true)(call,
                                [answer](Outcome outcome) { answer->Give(std::move(outcome)); });
      } catch (...) {
        answer->Give({grpc::Status(), std::current_exception()});
      }
      if (counts) counts->live.fetch_sub(1, std::memory_order_relaxed);
    });
  } catch (const std::bad_alloc&) {
    // No stack (the kernel's map limit, or memory): refused like any call
    // beyond the limit, and the process goes on.
    if (counts_) {
      counts_->live.fetch_sub(1, std::memory_order_relaxed);
      counts_->refused.fetch_add(1, std::memory_order_relaxed);
    }
    answer->Give({grpc::Status(grpc::StatusCode::UNKNOWN, kOverloadedMessage), nullptr});
  }
}

void Next::operator()(const std::shared_ptr<Call>& call, Done done) const {
  if (!on_task_ && chain_->operations_ != nullptr && index_ >= chain_->first_on_task_) {
    chain_->SpawnRest(index_, call, std::move(done));
    return;
  }
  if (index_ < chain_->interceptors_.size()) {
    chain_->interceptors_[index_]->Intercept(call, Next(chain_, index_ + 1, on_task_),
                                             std::move(done));
    return;
  }
  Outcome outcome;
  try {
    outcome.status = call->Invoke();
  } catch (...) {
    outcome.error = std::current_exception();
  }
  done(std::move(outcome));
}

}  // namespace corvex::framework
