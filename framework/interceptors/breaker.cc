// Circuit breaker: one adaptive throttle per method label, so that a method
// whose store is failing stops taking the server down with it while the other
// methods keep serving.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "framework/interceptors/interceptors.h"
#include "framework/interceptors/internal/throttle.h"

namespace corvex::framework::interceptors {
namespace {

// Faults of the server, as opposed to answers about the call itself.
bool IsServerFault(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::INTERNAL:
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::DATA_LOSS:
    case grpc::StatusCode::UNIMPLEMENTED:
      return true;
    default:
      return false;
  }
}

class BreakerInterceptor final : public Interceptor {
 public:
  explicit BreakerInterceptor(BreakerOptions options) : options_(std::move(options)) {}

  std::string_view name() const override { return "breaker"; }

  void Intercept(const std::shared_ptr<Call>& call, const Next& next, Done done) override {
    internal::AdaptiveThrottle& throttle = ThrottleFor(call->method());
    if (!throttle.Allow()) {
      return done(
          {grpc::Status(grpc::StatusCode::UNAVAILABLE, "circuit breaker is open"), nullptr});
    }
    next(call, [&throttle, done = std::move(done)](Outcome outcome) {
      throttle.Record(!outcome.error && !IsServerFault(outcome.status.error_code()));
      done(std::move(outcome));
    });
  }

 private:
  internal::AdaptiveThrottle& ThrottleFor(std::string_view method) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = throttles_.find(method);
    if (it == throttles_.end()) {
      internal::AdaptiveThrottle::Options options;
      options.now = options_.now;
      options.random = options_.random;
      it = throttles_
               .emplace(std::string(method), std::make_unique<internal::AdaptiveThrottle>(options))
               .first;
    }
    return *it->second;
  }

  const BreakerOptions options_;
  std::mutex mu_;
  // Method labels come from the server's routing table, so this stays small.
  std::map<std::string, std::unique_ptr<internal::AdaptiveThrottle>, std::less<>>
      throttles_;  // Guarded by mu_.
};

}  // namespace

std::shared_ptr<Interceptor> NewBreakerInterceptor(BreakerOptions options) {
  return std::make_shared<BreakerInterceptor>(std::move(options));
}

}  // namespace corvex::framework::interceptors
