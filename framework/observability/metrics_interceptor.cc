/*
 * Times each call and records its result in the registry when the call completes. Intercept marks
 * the call as started and hands it on with a callback; that callback classifies the outcome,
 * records it through Finish and then passes it outward unchanged. The start and finish marks must
 * stay paired, or the in-flight gauge drifts.
 */
#include "framework/observability/metrics_interceptor.h"

#include <chrono>

#include "framework/observability/grpc_code_name.h"

namespace corvex::framework::observability {
namespace {

// The shedder's and the breaker's answers are fixed texts.
constexpr std::string_view kShedMessage = "service overloaded";
constexpr std::string_view kBreakerMessage = "circuit breaker is open";

class MetricsInterceptor final : public Interceptor {
 public:
  explicit MetricsInterceptor(MetricsRegistry& registry) : registry_(registry) {}

  std::string_view name() const override { return "metrics"; }

  void Intercept(const std::shared_ptr<Call>& call, const Next& next, Done done) override {
    const auto start = std::chrono::steady_clock::now();
    registry_.CallStarted();
    // The callback holds the call by shared pointer but the interceptor by a plain `this`, so the
    // interceptor must outlive its pending calls.
    next(call, [this, call, start, done = std::move(done)](Outcome outcome) {
      if (outcome.error) {
        Finish(*call, start, grpc::StatusCode::INTERNAL);
        return done(std::move(outcome));
      }
      const grpc::Status& status = outcome.status;
      // Code and text must both match, so a handler's own UNKNOWN error is not taken for a shed
      // call. A refused call is still recorded under its method and code below.
      if (status.error_code() == grpc::StatusCode::UNKNOWN &&
          status.error_message() == kShedMessage) {
        registry_.CountShed();
      } else if (status.error_code() == grpc::StatusCode::UNAVAILABLE &&
                 status.error_message() == kBreakerMessage) {
        registry_.CountBreakerRejected();
      }
      // Recorded before `done`, so whoever waits for the call finds it already counted. `status`
      // refers into `outcome` and must be read before the move.
      Finish(*call, start, status.error_code());
      done(std::move(outcome));
    });
  }

 private:
  void Finish(const Call& call, std::chrono::steady_clock::time_point start,
              grpc::StatusCode code) {
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    registry_.RecordCall(call.method(), GrpcCodeName(code), elapsed.count());
    registry_.CallFinished();
  }

  MetricsRegistry& registry_;
};

}  // namespace

std::shared_ptr<Interceptor> NewMetricsInterceptor(MetricsRegistry& registry) {
  return std::make_shared<MetricsInterceptor>(registry);
}

}  // namespace corvex::framework::observability
