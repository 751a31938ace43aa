#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "framework/server/worker_pool.h"

namespace corvex::framework {
namespace {

TEST(WorkerPool, StopRunsEveryQueuedTaskThenRefusesNewOnes) {
  WorkerPool pool(1);
  std::latch release(1);
  std::atomic<int> ran{0};
  // The first task holds the only thread, so the rest are still queued when
  // Stop begins.
  ASSERT_TRUE(pool.Submit([&] { release.wait(); }));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(pool.Submit([&] { ++ran; }));
  std::thread stopper([&] { pool.Stop(); });
  release.count_down();
  stopper.join();
  EXPECT_EQ(ran.load(), 100);
  EXPECT_FALSE(pool.Submit([&] { ++ran; }));
  EXPECT_EQ(ran.load(), 100);
}

TEST(WorkerPool, RunsAsManyTasksAtOnceAsItHasThreads) {
  constexpr int kThreads = 4;
  WorkerPool pool(kThreads);
  // Each task waits for all the others: this only finishes when the pool
  // runs kThreads tasks side by side.
  std::latch all_running(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(pool.Submit([&] { all_running.arrive_and_wait(); }));
  }
  all_running.wait();
  pool.Stop();
}

}  // namespace
}  // namespace corvex::framework
