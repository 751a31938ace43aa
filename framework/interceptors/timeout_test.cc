#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include "framework/interceptors/interceptors.h"
#include "framework/interceptors/test_calls.h"

namespace corvex::framework::interceptors {
namespace {

using namespace std::chrono_literals;
using testing::Gate;
using testing::MakeCall;

// An operation that signals when it starts, holds until released, then
// leaves a side effect, as a store write behind a lock would.
struct HeldOperation {
  Gate started;
  Gate release;
  Gate finished;
  std::atomic<int> runs{0};
  std::atomic<bool> written{false};
  MethodHandler handler = [this](Call&) {
    runs++;
    started.Open();
    release.Wait();
    written = true;
    finished.Open();
    return grpc::Status::OK;
  };
};

// Runs the chain on another thread, so a broken time-out fails the test
// instead of hanging it.
grpc::Status RunBounded(const Chain& chain, const std::shared_ptr<Call>& call) {
  auto answer = std::async(std::launch::async, [&] { return chain.Run(call); });
  if (answer.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "no answer from the chain";
    std::abort();
  }
  return answer.get();
}

void ExpectStatus(const grpc::Status& status, grpc::StatusCode code, const std::string& message) {
  EXPECT_EQ(status.error_code(), code) << status.error_message();
  EXPECT_EQ(status.error_message(), message);
}

TEST(TimeoutInterceptorTest, DeadlinePassesWhileTheOperationRunsOnToItsEnd) {
  const Chain chain({NewTimeoutInterceptor(100ms)});
  HeldOperation op;
  ExpectStatus(RunBounded(chain, MakeCall(op.handler)), grpc::StatusCode::DEADLINE_EXCEEDED,
               "context deadline exceeded");
  EXPECT_FALSE(op.written);
  op.release.Open();
  ASSERT_TRUE(op.finished.WaitBounded());
  EXPECT_TRUE(op.written);
}

TEST(TimeoutInterceptorTest, AShorterCallerDeadlineWins) {
  const Chain chain({NewTimeoutInterceptor(1h)});
  HeldOperation op;
  ExpectStatus(
      RunBounded(chain, MakeCall(op.handler, "/Corvex/AddUsePerson", Call::Clock::now() + 100ms)),
      grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded");
  op.release.Open();
  ASSERT_TRUE(op.finished.WaitBounded());
}

TEST(TimeoutInterceptorTest, ACallerDeadlineAlreadyPastRunsNothing) {
  const Chain chain({NewTimeoutInterceptor(1h)});
  HeldOperation op;
  op.release.Open();
  ExpectStatus(chain.Run(MakeCall(op.handler, "/Corvex/AddUsePerson", Call::Clock::now() - 1ms)),
               grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded");
  EXPECT_EQ(op.runs, 0);
}

TEST(TimeoutInterceptorTest, CallerCancellingAnswersCanceled) {
  const Chain chain({NewTimeoutInterceptor(1h)});
  HeldOperation op;
  auto call = MakeCall(op.handler);
  auto answer = std::async(std::launch::async, [&] { return RunBounded(chain, call); });
  ASSERT_TRUE(op.started.WaitBounded());
  call->Cancel();
  ExpectStatus(answer.get(), grpc::StatusCode::CANCELLED, "context canceled");
  op.release.Open();
  ASSERT_TRUE(op.finished.WaitBounded());
  EXPECT_TRUE(op.written);
}

TEST(TimeoutInterceptorTest, AFinishedOperationAnswersForItself) {
  const Chain chain({NewTimeoutInterceptor(1h)});
  const MethodHandler handler = [](Call& call) {
    call.set_response(std::make_unique<google::protobuf::Empty>());
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "bad seat");
  };
  auto call = MakeCall(handler);
  ExpectStatus(RunBounded(chain, call), grpc::StatusCode::INVALID_ARGUMENT, "bad seat");
  EXPECT_NE(call->response(), nullptr);
}

TEST(TimeoutInterceptorTest, ExceptionsAreCarriedBackToRecovery) {
  const MethodHandler handler = [](Call&) -> grpc::Status { throw std::runtime_error("boom"); };
  const Chain bare({NewTimeoutInterceptor(1h)});
  EXPECT_THROW(RunBounded(bare, MakeCall(handler)), std::runtime_error);

  const Chain chain({NewRecoveryInterceptor(), NewTimeoutInterceptor(1h)});
  ::testing::internal::CaptureStderr();
  const grpc::Status status = RunBounded(chain, MakeCall(handler));
  ::testing::internal::GetCapturedStderr();
  ExpectStatus(status, grpc::StatusCode::INTERNAL, "panic: boom");
}

TEST(TimeoutInterceptorTest, WorkBeyondThePoolAndItsQueueWaitsAndMayNeverStart) {
  // One worker, one queue slot: the first call holds the worker, the second
  // waits in the queue, the third finds no room before its deadline.
  const Chain chain({NewTimeoutInterceptor(100ms, /*workers=*/1, /*queue_capacity=*/1)});
  HeldOperation first;
  HeldOperation second;
  HeldOperation third;
  ExpectStatus(RunBounded(chain, MakeCall(first.handler)), grpc::StatusCode::DEADLINE_EXCEEDED,
               "context deadline exceeded");
  ExpectStatus(RunBounded(chain, MakeCall(second.handler)), grpc::StatusCode::DEADLINE_EXCEEDED,
               "context deadline exceeded");
  ExpectStatus(RunBounded(chain, MakeCall(third.handler)), grpc::StatusCode::DEADLINE_EXCEEDED,
               "context deadline exceeded");
  first.release.Open();
  second.release.Open();
  ASSERT_TRUE(second.finished.WaitBounded()) << "a queued operation still runs";
  EXPECT_TRUE(first.written);
  EXPECT_EQ(third.runs, 0);
}

}  // namespace
}  // namespace corvex::framework::interceptors
