#include "framework/interceptors/internal/deadline_timer.h"

#include <gtest/gtest.h>

#include <latch>
#include <mutex>
#include <vector>

namespace corvex::framework::interceptors::internal {
namespace {

using namespace std::chrono_literals;

TEST(DeadlineTimerTest, RunsDueEntriesInDeadlineOrderAndNeverACancelledOne) {
  DeadlineTimer timer;
  const auto now = DeadlineTimer::Clock::now();
  std::mutex mu;
  std::vector<int> ran;
  std::latch done(2);
  auto record = [&](int id) {
    return [&, id] {
      {
        std::lock_guard<std::mutex> lock(mu);
        ran.push_back(id);
      }
      done.count_down();
    };
  };
  // The thread first waits for the entry it will never run: cancelling the
  // entry it waits on must leave it waiting for the next one.
  const auto cancelled = timer.Schedule(now + 30ms, record(0));
  timer.Schedule(now + 80ms, record(2));
  timer.Schedule(now + 60ms, record(1));
  timer.Cancel(cancelled);
  timer.Cancel(cancelled);  // twice is harmless
  done.wait();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(DeadlineTimerTest, DestroyingDropsWhatIsStillWaiting) {
  bool ran = false;
  {
    DeadlineTimer timer;
    timer.Schedule(DeadlineTimer::Clock::now() + 1h, [&] { ran = true; });
  }
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace corvex::framework::interceptors::internal
