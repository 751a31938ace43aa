// Per-call time-out: the caller gets its answer at the deadline while the
// operation, already under way, runs on to its end so that its writes are
// never cut in half.
#include <algorithm>
#include <atomic>
#include <exception>
#include <string>

#include "framework/interceptors/interceptors.h"
#include "framework/interceptors/internal/bounded_pool.h"
#include "framework/log/log.h"

namespace corvex::framework::interceptors {
namespace {

grpc::Status DeadlineExceeded() {
  return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded");
}

grpc::Status Canceled() { return grpc::Status(grpc::StatusCode::CANCELLED, "context canceled"); }

// What the worker hands back. Whoever moves `state` away from kRunning first
// owns the outcome: the worker (kDone: the caller reads status and error) or
// the caller (kAbandoned: nobody reads them, the worker logs a late failure).
struct Outcome {
  enum State { kRunning, kDone, kAbandoned };
  std::atomic<int> state{kRunning};
  grpc::Status status;
  std::exception_ptr error;
};

class TimeoutInterceptor final : public Interceptor {
 public:
  TimeoutInterceptor(std::chrono::milliseconds timeout, std::size_t workers,
                     std::size_t queue_capacity)
      : timeout_(timeout), pool_(workers, queue_capacity) {}

  std::string_view name() const override { return "timeout"; }

  grpc::Status Intercept(const std::shared_ptr<Call>& call, const Next& next) override {
    const auto now = Call::Clock::now();
    if (call->deadline() <= now) return DeadlineExceeded();
    if (call->cancelled()) return Canceled();
    const auto deadline = std::min(
        call->deadline(), now + std::chrono::duration_cast<Call::Clock::duration>(timeout_));

    auto outcome = std::make_shared<Outcome>();
    const bool queued =
        pool_.Submit([call, next, outcome] { Run(call, next, *outcome); }, deadline);
    if (!queued) return call->cancelled() ? Canceled() : DeadlineExceeded();

    call->WaitUntil(deadline, [&] { return outcome->state.load() == Outcome::kDone; });
    int running = Outcome::kRunning;
    if (outcome->state.compare_exchange_strong(running, Outcome::kAbandoned)) {
      return call->cancelled() ? Canceled() : DeadlineExceeded();
    }
    if (outcome->error) std::rethrow_exception(outcome->error);
    return outcome->status;
  }

 private:
  static void Run(const std::shared_ptr<Call>& call, const Next& next, Outcome& outcome) {
    // The worker thread is not the call's: without the scope its lines would
    // lose the call's trace id.
    framework::log::TraceScope scope(call->trace_id, call->span_id);
    try {
      outcome.status = next(call);
    } catch (...) {
      outcome.error = std::current_exception();
    }
    int running = Outcome::kRunning;
    if (outcome.state.compare_exchange_strong(running, Outcome::kDone)) {
      call->Wake();
    } else if (outcome.error) {
      // The caller has its answer already; recovery will never see this one.
      LogLateFailure(*call, outcome.error);
    }
  }

  static void LogLateFailure(const Call& call, const std::exception_ptr& error) {
    std::string what = "unknown";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    log::ErrorStack(std::string(call.method()) + " panic after the call timed out: " + what,
                    call.trace_id, call.span_id);
  }

  const std::chrono::milliseconds timeout_;
  internal::BoundedPool pool_;
};

}  // namespace

std::shared_ptr<Interceptor> NewTimeoutInterceptor(std::chrono::milliseconds timeout,
                                                   std::size_t workers,
                                                   std::size_t queue_capacity) {
  return std::make_shared<TimeoutInterceptor>(timeout, workers, queue_capacity);
}

}  // namespace corvex::framework::interceptors
