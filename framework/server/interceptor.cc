/*
 * Passes a call through a list of interceptors to its operation, with the result travelling back
 * through a callback. Start begins at index 0. Each Next hands the interceptor at its index a Next
 * for the one after, or, past the end, invokes the call and gives done the status or the caught
 * exception. If the chain has a task group, the rest moves to a task once, at the first
 * interceptor that waits.
 */
#include "framework/server/interceptor.h"

#include <algorithm>
#include <future>

#include "framework/log/log.h"

namespace corvex::framework {
namespace {

// The index is the list's size when none waits, so then just the operation moves to a task.
std::size_t FirstWaiting(const std::vector<std::shared_ptr<Interceptor>>& interceptors) {
  auto it = std::find_if(interceptors.begin(), interceptors.end(),
                         [](const auto& interceptor) { return interceptor->waits(); });
  return static_cast<std::size_t>(it - interceptors.begin());
}

}  // namespace

Chain::Chain(std::vector<std::shared_ptr<Interceptor>> interceptors, task::Group* operations)
    : interceptors_(std::move(interceptors)),
      operations_(operations),
      first_on_task_(FirstWaiting(interceptors_)) {}

void Chain::Start(const std::shared_ptr<Call>& call, Done done) const {
  Next(this, 0, false)(call, std::move(done));
}

grpc::Status Chain::Run(const std::shared_ptr<Call>& call) const {
  std::promise<Outcome> answered;
  std::future<Outcome> answer = answered.get_future();
  Start(call, [&answered](Outcome outcome) { answered.set_value(std::move(outcome)); });
  // Blocks this thread until done runs, which keeps the promise captured by reference alive.
  Outcome outcome = answer.get();
  if (outcome.error) std::rethrow_exception(outcome.error);
  return outcome.status;
}

void Next::operator()(const std::shared_ptr<Call>& call, Done done) const {
  if (!on_task_ && chain_->operations_ != nullptr && index_ >= chain_->first_on_task_) {
    chain_->operations_->Spawn([rest = Next(chain_, index_, true), call, done]() mutable {
      // The task is not the call's first thread: without the scope its lines
      // would lose the call's trace id.
      log::TraceScope scope(call->trace_id, call->span_id);
      rest(call, std::move(done));
    });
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
