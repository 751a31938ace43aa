#include <gtest/gtest.h>

#include "framework/interceptors/interceptors.h"
#include "framework/interceptors/testing/calls.h"

namespace corvex::framework::interceptors {
namespace {

using namespace std::chrono_literals;
using testing::MakeCall;

// Calls nest to be in flight together: the outer operation runs the inner
// call through the same chain while it is itself still running.
struct Fixture {
  explicit Fixture(bool enabled)
      : shedding(NewSheddingInterceptor(SheddingOptions{.cpu_threshold = 900,
                                                        .enabled = enabled,
                                                        .cpu = [this] { return cpu; },
                                                        .now = [this] { return now; }})),
        chain({shedding}) {}

  // Five calls of 19 ms in one 100 ms bucket: capacity for less than one
  // call at a time (5 * 19 / 100) once the CPU is hot.
  void Warm() {
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(chain.Run(MakeCall(slow)).ok());
    now += 100ms;
  }

  // The status of an inner call made while an outer one is running.
  grpc::Status Nested() {
    grpc::Status inner_status;
    const MethodHandler outer = [&](Call&) {
      inner_status = chain.Run(MakeCall(inner));
      return grpc::Status::OK;
    };
    EXPECT_TRUE(chain.Run(MakeCall(outer)).ok());
    return inner_status;
  }

  SteadyClock::time_point now{};
  int64_t cpu = 0;
  int inner_runs = 0;
  MethodHandler slow = [this](Call&) {
    now += 19ms;
    return grpc::Status::OK;
  };
  MethodHandler inner = [this](Call&) {
    inner_runs++;
    return grpc::Status::OK;
  };
  std::shared_ptr<SheddingInterceptor> shedding;
  Chain chain;
};

TEST(SheddingInterceptorTest, RefusesCallsBeyondCapacityWhileTheCpuIsHot) {
  Fixture f(/*enabled=*/true);
  f.Warm();
  EXPECT_TRUE(f.Nested().ok()) << "a cool CPU sheds nothing";

  f.cpu = 950;
  const grpc::Status status = f.Nested();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message(), "service overloaded");
  EXPECT_EQ(f.inner_runs, 1) << "the refused call did not run";

  const SheddingStats stats = f.shedding->stats();
  EXPECT_EQ(stats.shed, 1);
  EXPECT_EQ(stats.in_flight, 0);
  EXPECT_EQ(stats.passed, 5 + 2 + 1);
  EXPECT_EQ(stats.cpu, 950);
}

TEST(SheddingInterceptorTest, DisabledSheddingPassesEverything) {
  Fixture f(/*enabled=*/false);
  f.Warm();
  f.cpu = 1000;
  EXPECT_TRUE(f.Nested().ok());
  EXPECT_EQ(f.shedding->stats().shed, 0);
}

TEST(SheddingInterceptorTest, InFlightDropsWhenTheOperationThrows) {
  Fixture f(/*enabled=*/true);
  const MethodHandler boom = [](Call&) -> grpc::Status { throw std::runtime_error("boom"); };
  EXPECT_THROW(f.chain.Run(MakeCall(boom)), std::runtime_error);
  EXPECT_EQ(f.shedding->stats().in_flight, 0);
}

}  // namespace
}  // namespace corvex::framework::interceptors
