#include "lib/task/task.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "lib/common/line_logger.h"
#include "lib/task/blocking_pool.h"
#include "lib/task/condition_variable.h"
#include "lib/task/group.h"
#include "lib/task/resolve.h"
#include "lib/task/task_local.h"
#include "lib/task/testing/slow_lookup.h"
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

// Runs body as a task and waits for it and every task it spawns: those start
// on the same loop, so they take turns on one thread and their order is
// fixed by when each suspends, not by how fast threads wake.
void OnOneLoop(const std::function<void(Group&)>& body) {
  Group group;
  group.Spawn([&] { body(group); });
  ASSERT_TRUE(group.WaitIdle(In(seconds(20))));
}

// Yields until done() holds, at most for a few seconds; false when it never did.
bool YieldUntil(const std::function<bool()>& done) {
  const auto give_up = In(seconds(5));
  while (!done()) {
    if (Clock::now() > give_up) return false;
    Yield();
  }
  return true;
}

TEST(TaskTest, NotifyOneWakesWaitersInTheOrderTheyCame) {
  constexpr int kWaiters = 4;
  std::mutex mu;
  ConditionVariable turn;
  int tickets = 0;
  std::vector<int> order;
  OnOneLoop([&](Group& group) {
    // Lets every waiter through should an assertion end this task early.
    struct ReleaseAll {
      std::mutex& mu;
      ConditionVariable& turn;
      int& tickets;
      ~ReleaseAll() {
        {
          std::lock_guard lock(mu);
          tickets += kWaiters;
        }
        turn.NotifyAll();
      }
    } release_all{mu, turn, tickets};
    int queued = 0;
    for (int i = 0; i < kWaiters; ++i) {
      group.Spawn([&, i] {
        std::unique_lock lock(mu);
        ++queued;
        turn.Wait(lock, [&] { return tickets > 0; });
        --tickets;
        order.push_back(i);
      });
      // Each waiter is in the queue before the next one starts.
      ASSERT_TRUE(YieldUntil([&] { return queued == i + 1; }));
    }
    for (int i = 0; i < kWaiters; ++i) {
      {
        std::lock_guard lock(mu);
        ++tickets;
      }
      turn.NotifyOne();
      // The woken waiter takes its ticket before the next one is offered, so
      // a wake of the wrong waiter shows in the order.
      ASSERT_TRUE(YieldUntil([&] { return order.size() == static_cast<std::size_t>(i + 1); }));
    }
  });
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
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

// Every store time-out takes this path: a wait on a socket ends at its
// deadline, and the same socket is waited on again and becomes ready later.
// The expired wait must leave nothing behind that reports to its old frame
// (the sanitizers see a stale wake-up write into a reused stack) or swallows
// the later readiness.
TEST(TaskTest, WaitFdTimesOutThenTheSameDescriptorWakesALaterWait) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::atomic<int> timed_out{0};
  std::atomic<short> woken{-1};
  std::atomic<short> early_data{-1};
  std::atomic<short> after_drain{-1};
  Group group;
  group.Spawn([&] {
    for (int round = 0; round < 3; ++round) {
      if (WaitFd(fds[0], POLLIN, In(milliseconds(2))) == 0) timed_out.fetch_add(1);
    }
    // Readiness while nobody waits must not reach the expired wait's frame,
    // whose stack the sleep below reuses.
    ASSERT_EQ(::write(fds[1], "z", 1), 1);
    SleepUntil(In(milliseconds(5)));
    char byte;
    ASSERT_EQ(::read(fds[0], &byte, 1), 1);
    // Spawned from this loop, the writer runs only once this task has
    // suspended in the wait below, so the byte comes while it waits.
    group.Spawn([&] { ASSERT_EQ(::write(fds[1], "x", 1), 1); });
    woken = WaitFd(fds[0], POLLIN, In(seconds(10)));
    ASSERT_EQ(::read(fds[0], &byte, 1), 1);
    // Data that came while nobody waited is seen at once by the next wait.
    ASSERT_EQ(::write(fds[1], "y", 1), 1);
    early_data = WaitFd(fds[0], POLLIN, In(milliseconds(2)));
    ASSERT_EQ(::read(fds[0], &byte, 1), 1);
    // And once drained, the descriptor times out again, after its earlier
    // wait ended by data with a deadline still pending.
    SleepUntil(In(milliseconds(5)));
    after_drain = WaitFd(fds[0], POLLIN, In(milliseconds(2)));
  });
  ASSERT_TRUE(group.WaitIdle(In(seconds(20))));
  EXPECT_EQ(timed_out.load(), 3);
  EXPECT_TRUE(woken.load() & POLLIN) << woken.load();
  EXPECT_TRUE(early_data.load() & POLLIN) << early_data.load();
  EXPECT_EQ(after_drain.load(), 0);
  ::close(fds[0]);
  ::close(fds[1]);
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

// The call in the pool waits for a task of the caller's own loop to let it
// go. If Run held the loop while it waited, that task could not run until
// the call gave up waiting on its own.
TEST(TaskTest, BlockingPoolRunLeavesTheLoopToItsOtherTasks) {
  BlockingPool pool(1);
  std::mutex mu;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  bool call_over = false;
  bool released_while_waiting = false;
  OnOneLoop([&](Group& group) {
    group.Spawn([&] {
      pool.Run([&] {
        std::unique_lock lock(mu);
        entered = true;
        changed.notify_all();
        changed.wait_for(lock, seconds(3), [&] { return released; });
        call_over = true;
      });
    });
    group.Spawn([&] {
      ASSERT_TRUE(YieldUntil([&] {
        std::lock_guard lock(mu);
        return entered;
      }));
      std::lock_guard lock(mu);
      released_while_waiting = !call_over;
      released = true;
      changed.notify_all();
    });
  });
  EXPECT_TRUE(released_while_waiting);
}

// A process out of threads: the first call finds no thread and cannot start
// one, so it fails in its caller; a call that finds the pool's threads busy
// waits for them instead.
TEST(TaskTest, BlockingPoolThatCannotStartAThreadFailsTheCallNotTheProcess) {
  std::atomic<int> starts_allowed{0};
  BlockingPool pool(2, [&](std::function<void()> body) {
    if (starts_allowed.fetch_sub(1) <= 0) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return std::thread(std::move(body));
  });
  std::atomic<bool> refused{false};
  OnOneLoop([&](Group&) {
    try {
      pool.Run([] {});
    } catch (const std::system_error&) {
      refused = true;
    }
  });
  EXPECT_TRUE(refused.load());
  EXPECT_EQ(pool.threads(), 0u);

  starts_allowed = 1;
  std::mutex mu;
  std::condition_variable changed;
  bool first_running = false;
  bool release_first = false;
  std::vector<int> done;
  OnOneLoop([&](Group& group) {
    group.Spawn([&] {
      pool.Run([&] {
        std::unique_lock lock(mu);
        first_running = true;
        changed.notify_all();
        changed.wait_for(lock, seconds(5), [&] { return release_first; });
        done.push_back(1);
      });
    });
    group.Spawn([&] {
      ASSERT_TRUE(YieldUntil([&] {
        std::lock_guard lock(mu);
        return first_running;
      }));
      group.Spawn([&] {
        // Its thread is refused; the busy one takes it once free.
        pool.Run([&] {
          std::lock_guard lock(mu);
          done.push_back(2);
        });
      });
      ASSERT_TRUE(YieldUntil([&] { return starts_allowed.load() < 0; }));
      std::lock_guard lock(mu);
      release_first = true;
      changed.notify_all();
    });
  });
  EXPECT_EQ(done, (std::vector<int>{1, 2}));
  EXPECT_EQ(pool.threads(), 1u);
}

// A lookup that hangs in the resolver holds a thread of the lookup pool, not
// the loop: a task of the caller's own loop runs meanwhile, and its timers
// fire.
TEST(TaskTest, ANameLookupLeavesTheLoopToItsOtherTasks) {
  std::string looked_up;
  EXPECT_TRUE(testing::LoopServedDuringSlowLookup([&] {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    const Resolved resolved = ResolveHost(testing::kSlowHost, "80", hints);
    ASSERT_TRUE(resolved.addresses) << resolved.error;
    looked_up = NumericHost(resolved.addresses->ai_addr, resolved.addresses->ai_addrlen);
  }));
  EXPECT_EQ(looked_up, "127.0.0.1");
}

TEST(TaskTest, NameLookupsGiveNumericAddressesAndTheResolversError) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  struct Case {
    const char* host;
    const char* want;  // the first address, or empty for a failed lookup
  };
  for (const Case& c : {Case{"127.0.0.1", "127.0.0.1"}, Case{"::1", "::1"}, Case{"localhost", ""},
                        Case{testing::kMissingHost, ""}}) {
    for (const bool on_task : {false, true}) {
      Resolved resolved;
      if (on_task) {
        OnOneLoop([&](Group&) { resolved = ResolveHost(c.host, "6379", hints); });
      } else {
        resolved = ResolveHost(c.host, "6379", hints);
      }
      SCOPED_TRACE(std::string(c.host) + (on_task ? " on a task" : " on a thread"));
      if (std::string(c.host) == "localhost") {
        ASSERT_TRUE(resolved.addresses) << resolved.error;
        const std::string first =
            NumericHost(resolved.addresses->ai_addr, resolved.addresses->ai_addrlen);
        EXPECT_TRUE(first == "127.0.0.1" || first == "::1") << first;
      } else if (*c.want != '\0') {
        ASSERT_TRUE(resolved.addresses) << resolved.error;
        EXPECT_EQ(NumericHost(resolved.addresses->ai_addr, resolved.addresses->ai_addrlen), c.want);
        EXPECT_EQ(resolved.code, 0);
      } else {
        EXPECT_EQ(resolved.addresses, nullptr);
        EXPECT_NE(resolved.code, 0);
        EXPECT_FALSE(resolved.error.empty());
      }
    }
  }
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

// The throwing task and the ones after it share a loop: the loop goes on to
// them, and the exception is logged.
TEST(TaskTest, AnExceptionEndsOnlyItsTask) {
  std::mutex lines_mu;
  std::vector<std::string> lines;
  common::SetLineSinkForTest([&](std::string_view line) {
    std::lock_guard lock(lines_mu);
    lines.emplace_back(line);
  });
  std::thread::id thrower_thread;
  std::thread::id follower_thread;
  bool spawner_went_on = false;
  OnOneLoop([&](Group& group) {
    group.Spawn([&] {
      thrower_thread = std::this_thread::get_id();
      throw std::runtime_error("boom");
    });
    group.Spawn([&] { follower_thread = std::this_thread::get_id(); });
    ASSERT_TRUE(YieldUntil([&] { return follower_thread != std::thread::id(); }));
    spawner_went_on = true;
  });
  common::SetLineSinkForTest(nullptr);
  EXPECT_TRUE(spawner_went_on);
  EXPECT_NE(thrower_thread, std::thread::id());
  EXPECT_EQ(follower_thread, thrower_thread);
  std::lock_guard lock(lines_mu);
  EXPECT_EQ(lines, (std::vector<std::string>{"task ended by an exception: boom"}));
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
