#include "framework/observability/stats_interceptor.h"

#include <chrono>

namespace corvex::framework::observability {
namespace {

class StatsInterceptor final : public Interceptor {
 public:
  explicit StatsInterceptor(std::shared_ptr<CallStats> stats) : stats_(std::move(stats)) {}

  std::string_view name() const override { return "stats"; }

  grpc::Status Intercept(const std::shared_ptr<Call>& call, const Next& next) override {
    const auto start = std::chrono::steady_clock::now();
    auto elapsed_ms = [&] {
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
          .count();
    };
    grpc::Status status;
    try {
      status = next(call);
    } catch (...) {
      stats_->Record(call->method(), elapsed_ms(), true);
      throw;
    }
    stats_->Record(call->method(), elapsed_ms(), !status.ok());
    return status;
  }

 private:
  const std::shared_ptr<CallStats> stats_;
};

}  // namespace

std::shared_ptr<Interceptor> NewStatsInterceptor(std::shared_ptr<CallStats> stats) {
  return std::make_shared<StatsInterceptor>(std::move(stats));
}

}  // namespace corvex::framework::observability
