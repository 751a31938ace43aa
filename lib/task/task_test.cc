#include "lib/task/task.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lib/task/blocking_pool.h"
#include "lib/task/condition_variable.h"
#include "lib/task/group.h"
#include "lib/task/task_local.h"
#include "lib/task/wait.h"

namespace corvex::task {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

Clock::time_point In(Clock::duration d) { return Clock::now() + d; }

// Many more waiting tasks than threads: the waiters must hold no thread, or
// the notifying task could never run. ThreadSanitizer keeps close to a
// megabyte of state per task and takes seconds to set it up, so it gets
// fewer; a few hundred still outnumber the loop threads by far.
TEST(TaskTest, ThousandsOfWaitingTasksHoldNoThread) {
#if defined(__SANITIZE_THREAD__)
  constexpr int kTasks = 500;
#else
  constexpr int kTasks = 5000;
#endif
  std::mutex mu;
  ConditionVariable opened;
  bool open = false;
  std::atomic<int> through{0};
  Group group;
  for (int i = 0; i < kTasks; ++i) {
    group.Spawn([&] {
      std::unique_lock lock(mu);
      opened.Wait(lock, [&] { return open; });
      through.fetch_add(1);
    });
  }
  group.Spawn([&] {
    SleepUntil(In(milliseconds(20)));
    std::lock_guard lock(mu);
    open = true;
    opened.NotifyAll();
  });
  ASSERT_TRUE(group.WaitIdle(In(seconds(30))));
  EXPECT_EQ(through.load(), kTasks);
  EXPECT_EQ(group.live(), 0);
}

TEST(TaskTest, NotifyOneWakesWaitersInTheOrderTheyCame) {
  std::mutex mu;
  ConditionVariable turn;
  int tickets = 0;
  std::vector<int> order;
  Group group;
  std::atomic<int> waiting{0};
  for (int i = 0; i < 3; ++i) {
    group.Spawn([&, i] {
      // Queue one after the other.
      while (waiting.load() != i) Yield();
      std::unique_lock lock(mu);
      waiting.fetch_add(1);
      turn.Wait(lock, [&] { return tickets > 0; });
      --tickets;
      order.push_back(i);
    });
  }
  while (waiting.load() != 3) std::this_thread::sleep_for(milliseconds(1));
  for (int i = 0; i < 3; ++i) {
    {
      std::lock_guard lock(mu);
      ++tickets;
    }
    turn.NotifyOne();
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_TRUE(group.WaitIdle(In(seconds(10))));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(TaskTest, WaitFdWakesOnDataAndTimesOutWithout) {
  int data[2];
  int silent[2];
  ASSERT_EQ(::pipe(data), 0);
  ASSERT_EQ(::pipe(silent), 0);
  std::atomic<short> on_data{-1};
  std::atomic<short> on_silence{-1};
  Group group;
  group.Spawn([&] { on_data = WaitFd(data[0], POLLIN); });
  group.Spawn([&] { on_silence = WaitFd(silent[0], POLLIN, In(milliseconds(1))); });
  while (on_silence.load() == -1) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_EQ(on_silence.load(), 0);
  EXPECT_EQ(on_data.load(), -1);
  ASSERT_EQ(::write(data[1], "x", 1), 1);
  ASSERT_TRUE(group.WaitIdle(In(seconds(10))));
  EXPECT_TRUE(on_data.load() & POLLIN);
  for (int fd : {data[0], data[1], silent[0], silent[1]}) ::close(fd);
}

TEST(TaskTest, WaitsBlockTheThreadOutsideTasks) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_EQ(WaitFd(fds[0], POLLIN, In(milliseconds(5))), 0);
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  EXPECT_TRUE(WaitFd(fds[0], POLLIN) & POLLIN);
  ::close(fds[0]);
  ::close(fds[1]);

  BlockingPool pool(1);
  const auto caller = std::this_thread::get_id();
  EXPECT_EQ(pool.Run([] { return std::this_thread::get_id(); }), caller);
}

TEST(TaskTest, BlockingPoolRunsOffTheLoopAndCarriesExceptionsBack) {
  BlockingPool pool(2);
  std::atomic<int> at_once{0};
  std::atomic<int> most{0};
  std::atomic<int> caught{0};
  std::atomic<int> loop_calls_elsewhere{0};
  Group group;
  for (int i = 0; i < 8; ++i) {
    group.Spawn([&, i] {
      const auto loop_thread = std::this_thread::get_id();
      const auto ran_on = pool.Run([&] {
        const int now = at_once.fetch_add(1) + 1;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(milliseconds(5));
        at_once.fetch_sub(1);
        return std::this_thread::get_id();
      });
      if (ran_on != loop_thread) loop_calls_elsewhere.fetch_add(1);
      try {
        pool.Run([i] {
          if (i % 2 == 0) throw std::runtime_error("even");
        });
      } catch (const std::runtime_error&) {
        caught.fetch_add(1);
      }
    });
  }
  ASSERT_TRUE(group.WaitIdle(In(seconds(10))));
  EXPECT_EQ(loop_calls_elsewhere.load(), 8);
  EXPECT_LE(most.load(), 2);
  EXPECT_EQ(caught.load(), 4);
  EXPECT_LE(pool.threads(), 2u);
}

TEST(TaskTest, TaskLocalsAreTheTasksOwnAcrossSuspensions) {
  static TaskLocal<std::string> name;
  std::atomic<int> kept{0};
  Group group;
  for (int i = 0; i < 50; ++i) {
    group.Spawn([&, i] {
      name.Get() = "task " + std::to_string(i);
      SleepUntil(In(milliseconds(i % 5)));
      Yield();
      if (name.Get() == "task " + std::to_string(i)) kept.fetch_add(1);
    });
  }
  ASSERT_TRUE(group.WaitIdle(In(seconds(10))));
  EXPECT_EQ(kept.load(), 50);
  EXPECT_EQ(name.Get(), "");  // the test's thread has its own copy
}

TEST(TaskTest, AnExceptionEndsOnlyItsTask) {
  Group group;
  std::atomic<bool> other_ran{false};
  group.Spawn([] { throw std::runtime_error("boom"); });
  group.Spawn([&] { other_ran = true; });
  ASSERT_TRUE(group.WaitIdle(In(seconds(10))));
  EXPECT_TRUE(other_ran.load());
}

TEST(TaskTest, WaitIdleGivesUpAtItsDeadlineWhileTasksGoOn) {
  std::mutex mu;
  ConditionVariable released;
  bool release = false;
  Group group;
  group.Spawn([&] {
    std::unique_lock lock(mu);
    released.Wait(lock, [&] { return release; });
  });
  EXPECT_FALSE(group.WaitIdle(In(milliseconds(20))));
  EXPECT_EQ(group.live(), 1);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  released.NotifyAll();
  EXPECT_TRUE(group.WaitIdle(In(seconds(10))));
}

}  // namespace
}  // namespace corvex::task
