// The executor of the grants' follow-up work: bounded queue, running on the
// caller when full, and the stop that finishes or drops queued work.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "lib/common/line_logger.h"
#include "service/background_tasks.h"
#include "tests/support/service_fixture.h"

namespace corvex::service {
namespace {

using Clock = std::chrono::steady_clock;

// A task that holds its worker until Release.
class Gate {
 public:
  std::function<void()> Task() {
    return [this, released = released_] {
      started_.set_value();
      released.wait();
    };
  }
  void WaitStarted() { started_future_.wait(); }
  void Release() { release_.set_value(); }

 private:
  std::promise<void> started_;
  std::future<void> started_future_ = started_.get_future();
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

TEST(BackgroundExecutorTest, RunsEveryTaskAndReportsIdle) {
  BackgroundExecutor executor(3, 16);
  std::atomic<int> ran{0};
  for (int i = 0; i < 40; ++i) executor.Submit("task", [&ran] { ++ran; });
  ASSERT_TRUE(executor.WaitIdle(Clock::now() + std::chrono::seconds(30)));
  EXPECT_EQ(ran.load(), 40);
}

TEST(BackgroundExecutorTest, AFullQueueRunsTheTaskOnTheCaller) {
  Gate gate;  // outlives the executor, whose worker waits on it
  BackgroundExecutor executor(1, 1);
  executor.Submit("holder", gate.Task());
  gate.WaitStarted();
  std::thread::id queued_on;
  std::thread::id overflow_on;
  executor.Submit("queued", [&queued_on] { queued_on = std::this_thread::get_id(); });
  executor.Submit("overflow", [&overflow_on] { overflow_on = std::this_thread::get_id(); });
  EXPECT_EQ(overflow_on, std::this_thread::get_id());
  gate.Release();
  ASSERT_TRUE(executor.WaitIdle(Clock::now() + std::chrono::seconds(30)));
  EXPECT_NE(queued_on, std::thread::id());
  EXPECT_NE(queued_on, std::this_thread::get_id());
}

TEST(BackgroundExecutorTest, DrainFinishesQueuedWorkThenRunsLaterWorkOnTheCaller) {
  BackgroundExecutor executor(2, 16);
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; ++i) executor.Submit("task", [&ran] { ++ran; });
  EXPECT_TRUE(executor.Drain(Clock::time_point::max()));
  EXPECT_EQ(ran.load(), 10);
  std::thread::id late_on;
  executor.Submit("late", [&late_on] { late_on = std::this_thread::get_id(); });
  EXPECT_EQ(late_on, std::this_thread::get_id());
}

TEST(BackgroundExecutorTest, DrainPastItsDeadlineDropsQueuedWorkWithALogLine) {
  testing::LogCapture log;
  Gate gate;  // outlives the executor, whose worker waits on it
  BackgroundExecutor executor(1, 16);
  executor.Submit("holder", gate.Task());
  gate.WaitStarted();
  std::atomic<int> ran{0};
  executor.Submit("64a1f2c3d4e5f60718293a01", [&ran] { ++ran; });
  executor.Submit("64a1f2c3d4e5f60718293a02", [&ran] { ++ran; });
  EXPECT_FALSE(executor.Drain(Clock::now()));
  gate.Release();
  EXPECT_EQ(log.CountExact("background task dropped at stop: 64a1f2c3d4e5f60718293a01"), 1);
  EXPECT_EQ(log.CountExact("background task dropped at stop: 64a1f2c3d4e5f60718293a02"), 1);
  EXPECT_EQ(ran.load(), 0);
}

TEST(BackgroundExecutorTest, AFailingTaskIsLoggedAndTheWorkerGoesOn) {
  testing::LogCapture log;
  BackgroundExecutor executor(1, 4);
  std::atomic<int> ran{0};
  executor.Submit("boom", [] { throw std::runtime_error("broken"); });
  executor.Submit("after", [&ran] { ++ran; });
  ASSERT_TRUE(executor.WaitIdle(Clock::now() + std::chrono::seconds(30)));
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(log.CountExact("background task failed: boom broken"), 1);
}

}  // namespace
}  // namespace corvex::service
