// Per-call time-out: the caller gets its answer at the deadline while the
// operation, already under way, runs on to its end so that its writes are
// never cut in half.
//
// The operation runs on a task of its own, as every operation does
// (framework/call/interceptor.h); the time-out only races it against a timer
// and the caller's cancel. Nothing waits for the outcome, so a time-out costs
// a timer entry, not a thread.
#include <algorithm>
#include <atomic>
#include <exception>
#include <string>

#include "framework/interceptors/interceptors.h"
#include "framework/interceptors/internal/deadline_timer.h"
#include "framework/log/log.h"

namespace corvex::framework::interceptors {
namespace {

grpc::Status DeadlineExceeded() {
  return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded");
}

grpc::Status Canceled() { return grpc::Status(grpc::StatusCode::CANCELLED, "context canceled"); }

// Who answers the caller: the operation, the timer or the caller's cancel,
// whichever comes first. The losers' outcomes are dropped.
class Race {
 public:
  explicit Race(Done done) : done_(std::move(done)) {}

  // True when this outcome was the answer.
  bool Settle(Outcome outcome) {
    if (settled_.exchange(true)) return false;
    Done done = std::move(done_);
    done(std::move(outcome));
    return true;
  }

  internal::DeadlineTimer::Ticket ticket;  // set before the race can settle

 private:
  std::atomic<bool> settled_{false};
  Done done_;  // Only the winner of settled_ touches it.
};

class TimeoutInterceptor final : public Interceptor {
 public:
  explicit TimeoutInterceptor(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  std::string_view name() const override { return "timeout"; }

  void Intercept(const std::shared_ptr<Call>& call, const Next& next, Done done) override {
    const auto now = Call::Clock::now();
    // A call that is over before it got here is answered at once, but its
    // operation still runs, as it would have had it started a moment sooner:
    // the caller cannot tell the two apart, so neither may lose the writes.
    if (call->deadline() <= now || call->cancelled()) {
      done({call->deadline() <= now ? DeadlineExceeded() : Canceled(), nullptr});
      return next(call, [call](Outcome outcome) {
        if (outcome.error) LogLateFailure(*call, outcome.error);
      });
    }
    const auto deadline = std::min(
        call->deadline(), now + std::chrono::duration_cast<Call::Clock::duration>(timeout_));

    auto race = std::make_shared<Race>(std::move(done));
    race->ticket = timer_->Schedule(deadline, [race, call] {
      race->Settle({DeadlineExceeded(), nullptr});
    });
    // A cancel that comes once the deadline has passed only races the
    // timer, which is late: the deadline came first. Any earlier cancel is
    // the caller giving up, however close to its deadline: only the caller
    // knows why it did, and the breaker must not count its giving up against
    // the method.
    call->OnCancel([race, deadline] {
      race->Settle({Call::Clock::now() >= deadline ? DeadlineExceeded() : Canceled(), nullptr});
    });
    // Holds the timer, not the interceptor: an operation that outlived its
    // answer may end after the server has let go of the chain.
    next(call, [timer = timer_, race, call](Outcome outcome) {
      timer->Cancel(race->ticket);
      const std::exception_ptr error = outcome.error;
      // The caller has its answer already; recovery will never see this one.
      if (!race->Settle(std::move(outcome)) && error) LogLateFailure(*call, error);
    });
  }

 private:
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
  const std::shared_ptr<internal::DeadlineTimer> timer_ =
      std::make_shared<internal::DeadlineTimer>();
};

}  // namespace

std::shared_ptr<Interceptor> NewTimeoutInterceptor(std::chrono::milliseconds timeout) {
  return std::make_shared<TimeoutInterceptor>(timeout);
}

}  // namespace corvex::framework::interceptors
