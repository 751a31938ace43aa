// The grants' follow-up work: a task of its own per follow-up, however many,
// and the stop that waits for them and names those it leaves behind.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "lib/task/condition_variable.h"
#include "lib/task/task.h"
#include "service/background_tasks.h"
#include "tests/support/service_fixture.h"

namespace corvex::service {
namespace {

using Clock = std::chrono::steady_clock;

// Holds every follow-up that waits on it until Release; a waiting task holds
// no thread.
class Gate {
 public:
  std::function<void()> Task() {
    return [this] {
      std::unique_lock lock(mu_);
      ++waiting_;
      open_.Wait(lock, [this] { return released_; });
    };
  }
  int waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    open_.NotifyAll();
  }

 private:
  std::mutex mu_;
  task::ConditionVariable open_;
  int waiting_ = 0;        // Guarded by mu_.
  bool released_ = false;  // Guarded by mu_.
};

bool Eventually(const std::function<bool()>& done) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Far more follow-ups than loop threads all wait at once, and one submitted
// after them still runs: nothing queues behind a waiting follow-up.
TEST(BackgroundTasksTest, EveryFollowUpRunsAtOnceOnATaskOfItsOwn) {
  constexpr int kWaiting = 2000;
  Gate gate;
  BackgroundTasks tasks;
  for (int i = 0; i < kWaiting; ++i) tasks.Submit("waiting", gate.Task());
  std::atomic<bool> caller_task{true};
  std::atomic<bool> later_ran{false};
  tasks.Submit("later", [&] {
    caller_task = task::InTask();
    later_ran = true;
  });
  EXPECT_TRUE(Eventually([&] { return gate.waiting() == kWaiting && later_ran.load(); }));
  EXPECT_TRUE(caller_task.load());
  EXPECT_FALSE(tasks.WaitIdle(Clock::now()));
  gate.Release();
  EXPECT_TRUE(tasks.WaitIdle(Clock::now() + std::chrono::seconds(30)));
}

TEST(BackgroundTasksTest, DrainPastItsDeadlineNamesTheFollowUpsLeftBehind) {
  testing::LogCapture log;
  Gate gate;  // outlives the tasks that wait on it
  BackgroundTasks tasks;
  tasks.Submit("64a1f2c3d4e5f60718293a01", gate.Task());
  tasks.Submit("64a1f2c3d4e5f60718293a02", gate.Task());
  std::atomic<int> ran{0};
  tasks.Submit("quick", [&ran] { ++ran; });
  ASSERT_TRUE(Eventually([&] { return gate.waiting() == 2 && ran.load() == 1; }));
  EXPECT_FALSE(tasks.Drain(Clock::now() + std::chrono::milliseconds(10)));
  EXPECT_EQ(log.CountExact("background task dropped at stop: 64a1f2c3d4e5f60718293a01"), 1);
  EXPECT_EQ(log.CountExact("background task dropped at stop: 64a1f2c3d4e5f60718293a02"), 1);
  EXPECT_EQ(log.CountExact("background task dropped at stop: quick"), 0);
  gate.Release();
  EXPECT_TRUE(tasks.Drain(Clock::now() + std::chrono::seconds(30)));
}

TEST(BackgroundTasksTest, AFailingFollowUpIsLoggedAndTheOthersGoOn) {
  testing::LogCapture log;
  BackgroundTasks tasks;
  std::atomic<int> ran{0};
  tasks.Submit("boom", [] { throw std::runtime_error("broken"); });
  tasks.Submit("after", [&ran] { ++ran; });
  ASSERT_TRUE(tasks.WaitIdle(Clock::now() + std::chrono::seconds(30)));
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(log.CountExact("background task failed: boom broken"), 1);
}

}  // namespace
}  // namespace corvex::service
