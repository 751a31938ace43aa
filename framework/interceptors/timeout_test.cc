#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include "framework/interceptors/interceptors.h"
#include "framework/interceptors/testing/calls.h"
#include "lib/common/write_queue.h"
#include "lib/task/group.h"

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
  HeldOperation op;
  task::Group operations;
  const Chain chain({NewTimeoutInterceptor(100ms)}, &operations);
  ExpectStatus(RunBounded(chain, MakeCall(op.handler)), grpc::StatusCode::DEADLINE_EXCEEDED,
               "context deadline exceeded");
  EXPECT_FALSE(op.written);
  op.release.Open();
  ASSERT_TRUE(op.finished.WaitBounded());
  EXPECT_TRUE(op.written);
}

TEST(TimeoutInterceptorTest, AShorterCallerDeadlineWins) {
  HeldOperation op;
  task::Group operations;
  const Chain chain({NewTimeoutInterceptor(1h)}, &operations);
  ExpectStatus(
      RunBounded(chain, MakeCall(op.handler, "/Corvex/AddUsePerson", Call::Clock::now() + 100ms)),
      grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded");
  op.release.Open();
  ASSERT_TRUE(op.finished.WaitBounded());
}

// The caller cannot tell a call that came late from one that timed out a
// moment after it started, so both keep their writes.
TEST(TimeoutInterceptorTest, ACallOverBeforeItArrivedIsAnsweredAtOnceAndStillRuns) {
  struct Case {
    const char* name;
    bool cancelled;
    grpc::StatusCode code;
    const char* message;
  };
  for (const Case& c : {
           Case{"deadline past", false, grpc::StatusCode::DEADLINE_EXCEEDED,
                "context deadline exceeded"},
           Case{"cancelled", true, grpc::StatusCode::CANCELLED, "context canceled"},
       }) {
    SCOPED_TRACE(c.name);
    HeldOperation op;
    task::Group operations;
    const Chain chain({NewTimeoutInterceptor(1h)}, &operations);
    auto call = MakeCall(op.handler, "/Corvex/AddUsePerson",
                         c.cancelled ? Call::Clock::time_point::max() : Call::Clock::now() - 1ms);
    if (c.cancelled) call->Cancel();
    // Answered while the operation is still held.
    ExpectStatus(RunBounded(chain, call), c.code, c.message);
    op.release.Open();
    ASSERT_TRUE(op.finished.WaitBounded());
    EXPECT_EQ(op.runs, 1);
    EXPECT_TRUE(op.written);
  }
}

TEST(TimeoutInterceptorTest, CallerCancellingAnswersCanceled) {
  HeldOperation op;
  task::Group operations;
  const Chain chain({NewTimeoutInterceptor(1h)}, &operations);
  auto call = MakeCall(op.handler);
  auto answer = std::async(std::launch::async, [&] { return RunBounded(chain, call); });
  ASSERT_TRUE(op.started.WaitBounded());
  call->Cancel();
  ExpectStatus(answer.get(), grpc::StatusCode::CANCELLED, "context canceled");
  op.release.Open();
  ASSERT_TRUE(op.finished.WaitBounded());
  EXPECT_TRUE(op.written);
}

// A cancel moments before the caller's deadline is still the caller giving
// up, not the deadline: it is answered CANCELLED, and the breaker in front
// does not count it against the method, as it would a time-out.
TEST(TimeoutInterceptorTest, ACancelJustBeforeTheCallersDeadlineIsTheCallerCancelling) {
  // The deadline is this close when the call starts, so the cancel that
  // follows comes within it of the deadline.
  constexpr auto kDeadlineIn = 40ms;
  // The breaker lets five failures by; the call after six would be refused.
  constexpr int kCancels = 6;
  // A cancel that came only after the deadline (a slow machine) has fairly
  // lost to the timer and says nothing: the round is then run again.
  for (int round = 0;; ++round) {
    ASSERT_LT(round, 20) << "no round of cancels came before its deadlines";
    task::Group operations;
    const Chain chain({NewBreakerInterceptor({.now = [] { return SteadyClock::time_point(); },
                                              .random = [] { return 0.0; }}),
                       NewTimeoutInterceptor(1h)},
                      &operations);
    bool before_the_deadline = true;
    for (int i = 0; i < kCancels && before_the_deadline; ++i) {
      SCOPED_TRACE(i);
      HeldOperation op;
      const auto deadline = Call::Clock::now() + kDeadlineIn;
      auto call = MakeCall(op.handler, "/Corvex/AddUsePerson", deadline);
      auto answer = std::async(std::launch::async, [&] { return RunBounded(chain, call); });
      ASSERT_TRUE(op.started.WaitBounded());
      call->Cancel();
      before_the_deadline = Call::Clock::now() < deadline;
      const grpc::Status status = answer.get();
      if (before_the_deadline) {
        ExpectStatus(status, grpc::StatusCode::CANCELLED, "context canceled");
      }
      op.release.Open();
      ASSERT_TRUE(op.finished.WaitBounded());
    }
    if (!before_the_deadline) continue;
    HeldOperation next;
    next.release.Open();
    const grpc::Status status = RunBounded(chain, MakeCall(next.handler));
    EXPECT_TRUE(status.ok()) << "the cancels counted as failures: " << status.error_message();
    return;
  }
}

TEST(TimeoutInterceptorTest, AFinishedOperationAnswersForItself) {
  task::Group operations;
  const Chain chain({NewTimeoutInterceptor(1h)}, &operations);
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
  task::Group operations;
  const Chain bare({NewTimeoutInterceptor(1h)}, &operations);
  EXPECT_THROW(RunBounded(bare, MakeCall(handler)), std::runtime_error);

  const Chain chain({NewRecoveryInterceptor(), NewTimeoutInterceptor(1h)}, &operations);
  ::testing::internal::CaptureStderr();
  const grpc::Status status = RunBounded(chain, MakeCall(handler));
  ::testing::internal::GetCapturedStderr();
  ExpectStatus(status, grpc::StatusCode::INTERNAL, "panic: boom");
}

TEST(TimeoutInterceptorTest, EveryTimedOutOperationStartsAtOnceAndRunsToItsEnd) {
  // Nothing queues behind operations that wait: each has a task of its own.
  HeldOperation first;
  HeldOperation second;
  HeldOperation third;
  task::Group operations;
  const Chain chain({NewTimeoutInterceptor(100ms)}, &operations);
  for (HeldOperation* op : {&first, &second, &third}) {
    ExpectStatus(RunBounded(chain, MakeCall(op->handler)), grpc::StatusCode::DEADLINE_EXCEEDED,
                 "context deadline exceeded");
    ASSERT_TRUE(op->started.WaitBounded());
  }
  EXPECT_EQ(operations.live(), 3);
  for (HeldOperation* op : {&first, &second, &third}) op->release.Open();
  ASSERT_TRUE(operations.WaitIdle(std::chrono::steady_clock::now() + 30s));
  EXPECT_TRUE(first.written && second.written && third.written);
}

TEST(TimeoutInterceptorTest, AnExceptionAfterTheDeadlineIsLoggedNotAnswered) {
  Gate release;
  Gate thrown;
  const MethodHandler handler = [&](Call&) -> grpc::Status {
    release.Wait();
    thrown.Open();
    throw std::runtime_error("late boom");
  };
  task::Group operations;
  const Chain chain({NewRecoveryInterceptor(), NewTimeoutInterceptor(50ms)}, &operations);
  ::testing::internal::CaptureStderr();
  ExpectStatus(RunBounded(chain, MakeCall(handler)), grpc::StatusCode::DEADLINE_EXCEEDED,
               "context deadline exceeded");
  release.Open();
  ASSERT_TRUE(thrown.WaitBounded());
  // The late failure is logged by the time its task ends, through the
  // writer that keeps log writes off the loop threads.
  ASSERT_TRUE(operations.WaitIdle(std::chrono::steady_clock::now() + 30s));
  ASSERT_TRUE(common::FlushWrites(std::chrono::seconds(30)));
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("/Corvex/AddUsePerson panic after the call timed out: late boom"),
            std::string::npos)
      << logged;
}

}  // namespace
}  // namespace corvex::framework::interceptors
