/*
 * Runs throwing and returning handlers through a chain that holds the recovery interceptor alone,
 * and checks the status the caller gets and, for thrown errors, the text logged to stderr.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "framework/interceptors/interceptors.h"
#include "framework/interceptors/testing/calls.h"
#include "framework/log/log.h"

namespace corvex::framework::interceptors {
namespace {

using testing::MakeCall;

TEST(RecoveryInterceptorTest, AnswersEscapingExceptionsWithInternal) {
  struct Case {
    const char* name;
    MethodHandler handler;
    const char* message;
  };
  // Throwing an int reaches the catch-all branch, which has no what() to quote and so says
  // "unknown".
  const Case cases[] = {
      {"std exception", [](Call&) -> grpc::Status { throw std::runtime_error("boom"); },
       "panic: boom"},
      {"anything else", [](Call&) -> grpc::Status { throw 42; }, "panic: unknown"},
  };
  log::LogOptions every_stack;
  // Both cases log a stack in quick succession; a cooldown could suppress the second and fail its
  // log checks.
  every_stack.StackCooldownMillis = 0;
  ASSERT_FALSE(log::Setup(every_stack));
  const Chain chain({NewRecoveryInterceptor()});
  for (const Case& c : cases) {
    auto call = MakeCall(c.handler);
    call->trace_id = "4bf92f3577b34da6a3ce929d0e0e4736";
    ::testing::internal::CaptureStderr();
    const grpc::Status status = chain.Run(call);
    const std::string logged = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL) << c.name;
    EXPECT_EQ(status.error_message(), c.message) << c.name;
    // The "Chain3Run" looked for below is a piece of the mangled name of Chain::Run, where 3 is
    // the length of "Run", so the stack must carry mangled symbol names.
    EXPECT_NE(logged.find(c.message), std::string::npos) << logged;
    EXPECT_NE(logged.find("/Corvex/AddUsePerson"), std::string::npos) << logged;
    EXPECT_NE(logged.find("4bf92f3577b34da6a3ce929d0e0e4736"), std::string::npos) << logged;
    // The stack reaches back to the frame that ran the call.
    EXPECT_NE(logged.find("Chain3Run"), std::string::npos) << logged;
  }
}

TEST(RecoveryInterceptorTest, PassesAnswersThroughAndKeepsServing) {
  const Chain chain({NewRecoveryInterceptor()});
  const MethodHandler boom = [](Call&) -> grpc::Status { throw std::runtime_error("boom"); };
  const MethodHandler fine = [](Call&) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such seat");
  };
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(chain.Run(MakeCall(boom)).error_code(), grpc::StatusCode::INTERNAL);
  ::testing::internal::GetCapturedStderr();
  // The same chain serves again after an exception. This NOT_FOUND is returned, not thrown, so the
  // outcome carries no error and keeps its code and message.
  const grpc::Status status = chain.Run(MakeCall(fine));
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "no such seat");
}

}  // namespace
}  // namespace corvex::framework::interceptors
