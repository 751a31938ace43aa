// The interceptors together, in the order the server puts them.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "framework/interceptors/interceptors.h"
#include "framework/interceptors/testing/calls.h"
#include "lib/common/write_queue.h"
#include "lib/task/group.h"

namespace corvex::framework::interceptors {
namespace {

using namespace std::chrono_literals;
using testing::Gate;
using testing::MakeCall;

// Recovery is outermost, so the breaker inside it still sees an exception as one and counts it
// before it becomes an answer. Authentication is innermost, so its refusals travel back through
// the breaker. The chain keeps a pointer to the group, which has to outlive it.
Chain ServerChain(task::Group& operations) {
  AuthOptions auth;
  auth.host = "127.0.0.1:1";  // nothing listens: every lookup fails
  auth.type = "node";
  auth.key = "interceptors_test:apps";
  auth.strict_control = false;
  BreakerOptions breaker;
  breaker.random = [] { return 0.0; };  // refuse whenever the probability is above zero
  SheddingOptions shedding;
  // A fixed load of zero keeps the real load of the machine out of the results.
  shedding.cpu = [] { return int64_t{0}; };
  return Chain(
      {NewRecoveryInterceptor(), NewBreakerInterceptor(breaker), NewSheddingInterceptor(shedding),
       NewTimeoutInterceptor(100ms), NewAuthInterceptor(auth)},
      &operations);
}

// Both headers are present, so a call gets as far as the lookup. That fails in this chain, and
// without strict control the call still passes.
const Call::Metadata kCredentials = {{"app", "billing"}, {"token", "t0k3n"}};

TEST(InterceptorChainTest, RefusedCredentialsNeverOpenTheBreaker) {
  task::Group operations;
  const Chain chain = ServerChain(operations);
  int runs = 0;
  const MethodHandler handler = [&](Call&) {
    runs++;
    return grpc::Status::OK;
  };
  // Thirty refusals are far more than the six faults that open the breaker, so one counted by
  // mistake would soon change the expected status.
  for (int i = 0; i < 30; ++i) {
    const grpc::Status status = chain.Run(MakeCall(handler));
    ASSERT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    ASSERT_EQ(status.error_message(), "app/token required");
  }
  ::testing::internal::CaptureStderr();  // the failed lookup is logged
  const grpc::Status status = chain.Run(
      MakeCall(handler, "/Corvex/AddUsePerson", Call::Clock::time_point::max(), kCredentials));
  // Log lines go through a write queue, so it is emptied before the captured text is taken;
  // otherwise the line could still be on its way.
  ASSERT_TRUE(common::FlushWrites(std::chrono::seconds(30)));
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(status.ok()) << status.error_message() << ": a failed lookup lets the call pass";
  // Only the last call reached the handler; the thirty without credentials did not.
  EXPECT_EQ(runs, 1);
  EXPECT_NE(logged.find("auth lookup failed"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("t0k3n"), std::string::npos) << logged;
}

TEST(InterceptorChainTest, APanicUnderTheTimeoutIsRecovered) {
  task::Group operations;
  const Chain chain = ServerChain(operations);
  // Thrown on the operation's task and not on the thread in Run, so the exception has to be
  // carried across before recovery can answer it.
  const MethodHandler boom = [](Call&) -> grpc::Status { throw std::runtime_error("boom"); };
  const MethodHandler fine = [](Call&) { return grpc::Status::OK; };
  ::testing::internal::CaptureStderr();
  const grpc::Status status = chain.Run(
      MakeCall(boom, "/Corvex/AddUsePerson", Call::Clock::time_point::max(), kCredentials));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(), "panic: boom");
  // One fault is below the six that open the breaker, so the same method still answers.
  EXPECT_TRUE(
      chain
          .Run(MakeCall(fine, "/Corvex/AddUsePerson", Call::Clock::time_point::max(), kCredentials))
          .ok());
}

TEST(InterceptorChainTest, RepeatedTimeOutsOpenTheBreakerForThatMethod) {
  Gate release;  // outlives the operations that wait on it
  task::Group operations;
  const Chain chain = ServerChain(operations);
  const MethodHandler held = [&](Call&) {
    release.Wait();
    return grpc::Status::OK;
  };
  const MethodHandler fine = [](Call&) { return grpc::Status::OK; };
  ::testing::internal::CaptureStderr();
  std::vector<grpc::Status> answers;
  // The first six each wait out the 100 ms limit, about 0.6 seconds together. The seventh is
  // refused by the breaker without starting an operation.
  for (int i = 0; i < 7; ++i) {
    answers.push_back(chain.Run(
        MakeCall(held, "/Corvex/AddUsePerson", Call::Clock::time_point::max(), kCredentials)));
  }
  // Runs while the six held operations are still waiting, so it shows that neither they nor the
  // open breaker stand in the way of another method.
  const grpc::Status other = chain.Run(
      MakeCall(fine, "/Corvex/UsePersonList", Call::Clock::time_point::max(), kCredentials));
  ::testing::internal::GetCapturedStderr();
  // A timed-out call is answered, but its operation goes on waiting. Without this the group could
  // not become idle below.
  release.Open();

  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(answers[i].error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << i;
    EXPECT_EQ(answers[i].error_message(), "context deadline exceeded") << i;
  }
  EXPECT_EQ(answers[6].error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(answers[6].error_message(), "circuit breaker is open");
  EXPECT_TRUE(other.ok()) << other.error_message();
  EXPECT_TRUE(operations.WaitIdle(std::chrono::steady_clock::now() + 30s));
}

// Records the thread each element of the chain ran on.
class ThreadProbe final : public Interceptor {
 public:
  explicit ThreadProbe(bool waits) : waits_(waits) {}
  std::string_view name() const override { return "probe"; }
  // Decides where the chain may run the element: false lets it stay on the caller's thread, true
  // moves it and what follows to the operation's task.
  bool waits() const override { return waits_; }
  void Intercept(const std::shared_ptr<Call>& call, const Next& next, Done done) override {
    ran_on = std::this_thread::get_id();
    next(call, std::move(done));
  }
  // Holds the latest call only. The test reads it after Run has returned, when the element has
  // finished writing it.
  std::thread::id ran_on;

 private:
  const bool waits_;
};

TEST(InterceptorChainTest, OnlyWhatMayWaitRunsOnTheOperationsTask) {
  auto quick = std::make_shared<ThreadProbe>(false);
  auto slow = std::make_shared<ThreadProbe>(true);
  std::thread::id operation_thread;
  const MethodHandler handler = [&](Call&) {
    operation_thread = std::this_thread::get_id();
    return grpc::Status::OK;
  };
  task::Group operations;
  const std::thread::id caller = std::this_thread::get_id();

  // The gRPC thread that starts a call must never wait on a store.
  EXPECT_TRUE(Chain({quick}, &operations).Run(MakeCall(handler)).ok());
  EXPECT_EQ(quick->ran_on, caller);
  // The handler is moved off the caller's thread even when no interceptor in the chain may wait.
  EXPECT_NE(operation_thread, caller);

  // The recovery element after the slow one stands for an element placed behind the hand-off; the
  // handler still ends up on the same thread as the slow one.
  EXPECT_TRUE(
      Chain({quick, slow, NewRecoveryInterceptor()}, &operations).Run(MakeCall(handler)).ok());
  EXPECT_EQ(quick->ran_on, caller);
  EXPECT_NE(slow->ran_on, caller);
  EXPECT_EQ(operation_thread, slow->ran_on) << "one hand-off per call, not one per element";
}

// Operations that wait hold no thread: far more of them than there are
// threads wait at once, each counted in the group until it ends.
TEST(InterceptorChainTest, WaitingOperationsHoldNoThread) {
  constexpr int kCalls = 1000;
  // Declared before the group, so it is destroyed after it and the waiting operations never see it
  // gone.
  Gate release;
  std::atomic<int> waiting{0};
  const MethodHandler held = [&](Call&) {
    waiting.fetch_add(1);
    release.Wait();
    return grpc::Status::OK;
  };
  task::Group operations;
  // No breaker, shedder or time-out here, as any of them could end a call before all thousand are
  // waiting.
  const Chain chain({NewRecoveryInterceptor()}, &operations);
  std::atomic<int> answered{0};
  for (int i = 0; i < kCalls; ++i) {
    // Start returns without waiting for the answer. Run would block on the first held call, and
    // the other 999 would never start.
    chain.Start(MakeCall(held), [&](Outcome outcome) {
      if (outcome.status.ok()) answered.fetch_add(1);
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Polls until every handler has reached the gate; the deadline turns a chain that blocks its
  // threads into a failed check instead of a hang.
  while (waiting.load() < kCalls && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(waiting.load(), kCalls);
  // All thousand are counted at once, as none can end before the gate opens.
  EXPECT_EQ(operations.live(), kCalls);
  release.Open();
  // The callbacks write to answered, a local of this test, so the test must not return while
  // operations are running. This wait also makes the count below final.
  ASSERT_TRUE(operations.WaitIdle(std::chrono::steady_clock::now() + 30s));
  EXPECT_EQ(answered.load(), kCalls);
}

}  // namespace
}  // namespace corvex::framework::interceptors
