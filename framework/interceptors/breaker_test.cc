/*
 * Runs the circuit breaker alone in a chain and checks which answers open it, that one method's
 * failures leave another method open to calls, that it closes again, and that exceptions count as
 * failures. The handler returns the status a test picks and counts its runs, which tells a refusal
 * by the breaker from an answer of the handler. Time stands still unless a test moves it, so the
 * calls of a loop fall into one window however slow the machine is.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include "framework/interceptors/interceptors.h"
#include "framework/interceptors/testing/calls.h"

namespace corvex::framework::interceptors {
namespace {

using namespace std::chrono_literals;
using testing::MakeCall;

// A breaker that refuses whenever the probability is above zero, on a clock
// that moves only when the test moves it.
struct Fixture {
  SteadyClock::time_point now{};
  // The clock and the handler hold this, so a Fixture must stay where it was made and cannot be
  // copied for use.
  Chain chain{{NewBreakerInterceptor(
      BreakerOptions{.now = [this] { return now; }, .random = [] { return 0.0; }})}};
  int runs = 0;
  grpc::StatusCode answer = grpc::StatusCode::OK;
  // Reads answer when it runs, so a test can change the result between calls on the same chain.
  MethodHandler handler = [this](Call&) {
    runs++;
    return grpc::Status(answer, "operation answer");
  };

  grpc::Status Run(std::string method = "/Corvex/AddUsePerson") {
    return chain.Run(MakeCall(handler, std::move(method)));
  }
};

TEST(BreakerInterceptorTest, OnlyServerFaultsOpenTheBreaker) {
  struct Case {
    grpc::StatusCode code;
    bool fault;
  };
  const Case cases[] = {
      {grpc::StatusCode::DEADLINE_EXCEEDED, true}, {grpc::StatusCode::INTERNAL, true},
      {grpc::StatusCode::UNAVAILABLE, true},       {grpc::StatusCode::DATA_LOSS, true},
      {grpc::StatusCode::UNIMPLEMENTED, true},     {grpc::StatusCode::OK, false},
      {grpc::StatusCode::UNAUTHENTICATED, false},  {grpc::StatusCode::CANCELLED, false},
      {grpc::StatusCode::INVALID_ARGUMENT, false}, {grpc::StatusCode::NOT_FOUND, false},
      {grpc::StatusCode::UNKNOWN, false},  // the shedder's "service overloaded"
  };
  for (const Case& c : cases) {
    Fixture f;
    f.answer = c.code;
    // Six faults without a success are enough to open the breaker, so twenty leave a wide margin.
    for (int i = 0; i < 20; ++i) f.Run();
    // Taken after the loop, because an open breaker has already refused some of the twenty and
    // runs is then below 20.
    const int runs_before = f.runs;
    const grpc::Status status = f.Run();
    if (c.fault) {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << c.code;
      EXPECT_EQ(status.error_message(), "circuit breaker is open") << c.code;
      EXPECT_EQ(f.runs, runs_before) << "a refused call does not run";
    } else {
      EXPECT_EQ(status.error_code(), c.code);
      EXPECT_EQ(f.runs, runs_before + 1);
    }
  }
}

TEST(BreakerInterceptorTest, EachMethodHasItsOwnBreakerWhichClosesAgain) {
  Fixture f;
  f.answer = grpc::StatusCode::INTERNAL;
  for (int i = 0; i < 20; ++i) f.Run("/Corvex/AddUsePerson");
  // The handler would now succeed, so the refusal that follows can come only from the failures
  // recorded earlier.
  f.answer = grpc::StatusCode::OK;
  EXPECT_EQ(f.Run("/Corvex/AddUsePerson").error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_TRUE(f.Run("/Corvex/BuyProductList").ok());

  f.now += 1100ms;  // the failures have left the window
  EXPECT_TRUE(f.Run("/Corvex/AddUsePerson").ok());
}

TEST(BreakerInterceptorTest, ExceptionsCountAsFaultsAndTravelOn) {
  Fixture f;
  const MethodHandler boom = [](Call&) -> grpc::Status { throw std::runtime_error("boom"); };
  // Until the breaker opens, each exception reaches the caller as thrown, for
  // recovery further out to answer.
  int thrown = 0;
  std::optional<grpc::Status> answered;
  // A refusal arrives as a returned status and ends the loop; the limit of 20 ends it if the
  // breaker stays closed.
  while (!answered && thrown < 20) {
    try {
      answered = f.chain.Run(MakeCall(boom));
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "boom");
      ++thrown;
    }
  }
  ASSERT_TRUE(answered) << "the breaker never opened";
  // Calls one to six throw, and the seventh is refused before the handler runs.
  EXPECT_EQ(thrown, 6) << "six faults without a success open it";
  EXPECT_EQ(answered->error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(answered->error_message(), "circuit breaker is open");
}

}  // namespace
}  // namespace corvex::framework::interceptors
