/*
 * Times each call across the rest of the interceptor chain and records its method, milliseconds
 * and success in a shared CallStats before passing the outcome on.
 */
#include "framework/observability/stats_interceptor.h"

#include <chrono>

namespace corvex::framework::observability {
namespace {

class StatsInterceptor final : public Interceptor {
 public:
  explicit StatsInterceptor(std::shared_ptr<CallStats> stats) : stats_(std::move(stats)) {}

  std::string_view name() const override { return "stats"; }

  void Intercept(const std::shared_ptr<Call>& call, const Next& next, Done done) override {
    // The steady clock keeps latencies right when the system time is adjusted.
    const auto start = std::chrono::steady_clock::now();
    next(call, [this, call, start, done = std::move(done)](Outcome outcome) {
      const std::chrono::duration<double, std::milli> elapsed =
          std::chrono::steady_clock::now() - start;
      // Recorded before done, which takes the outcome by move. Either an error or a non-OK status
      // counts as a failure.
      stats_->Record(call->method(), elapsed.count(), outcome.error || !outcome.status.ok());
      done(std::move(outcome));
    });
  }

 private:
  const std::shared_ptr<CallStats> stats_;
};

}  // namespace

std::shared_ptr<Interceptor> NewStatsInterceptor(std::shared_ptr<CallStats> stats) {
  return std::make_shared<StatsInterceptor>(std::move(stats));
}

}  // namespace corvex::framework::observability
