#include "lib/task/internal/stack_pool.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "lib/task/group.h"
#include "lib/task/task.h"

namespace corvex::task::internal {
namespace {

constexpr std::size_t kStack = 64 * 1024;

// Pages of the stack below `top` that the kernel holds in memory.
std::size_t ResidentPages(void* top) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> resident(kStack / page);
  EXPECT_EQ(::mincore(static_cast<char*>(top) - kStack, kStack, resident.data()), 0);
  std::size_t count = 0;
  for (unsigned char r : resident) count += r & 1;
  return count;
}

TEST(StackPoolTest, RefusesBeyondItsLimitAndServesAgainOnceAStackComesBack) {
  StackPool pool({.stack_size = kStack, .max_stacks = 3, .hot_stacks = 8, .max_idle = 8});
  std::vector<void*> out;
  for (int i = 0; i < 3; ++i) out.push_back(pool.Take());
  EXPECT_THROW(pool.Take(), NoStack);
  EXPECT_EQ(pool.mapped(), 3u);

  pool.Give(out.back());
  out.pop_back();
  out.push_back(pool.Take());
  EXPECT_EQ(pool.mapped(), 3u);
  for (void* top : out) pool.Give(top);
}

TEST(StackPoolTest, IdleStacksBeyondTheHotOnesGiveTheirPagesBack) {
  StackPool pool({.stack_size = kStack, .max_stacks = 16, .hot_stacks = 2, .max_idle = 3});
  std::vector<void*> burst;
  for (int i = 0; i < 5; ++i) {
    burst.push_back(pool.Take());
    std::memset(static_cast<char*>(burst.back()) - kStack, 1, kStack);  // a deep task
  }
  for (void* top : burst) pool.Give(top);

  // Given back in order: the first two stay hot with their pages, the third
  // is idle beyond them and empty, the last two are unmapped.
  EXPECT_EQ(pool.mapped(), 3u);
  EXPECT_EQ(ResidentPages(burst[0]), ResidentPages(burst[1]));
  EXPECT_GT(ResidentPages(burst[0]), 0u);
  EXPECT_EQ(ResidentPages(burst[2]), 0u);

  // A stack whose pages went back still works, zeroed.
  void* again = pool.Take();
  EXPECT_EQ(again, burst[2]);
  EXPECT_EQ(static_cast<char*>(again)[-1], 0);
  pool.Give(again);
}

TEST(StackPoolTest, ASpawnWithoutAStackThrowsInTheCallerAndTheLoopsGoOn) {
  StackPool& pool = StackPool::Get();
  std::vector<void*> held;
  try {
    for (;;) held.push_back(pool.Take());
  } catch (const NoStack&) {
  }
  ASSERT_EQ(held.size(), pool.max_stacks());

  Group group;
  std::atomic<bool> ran{false};
  EXPECT_THROW(group.Spawn([&ran] { ran = true; }), std::bad_alloc);
  EXPECT_EQ(group.live(), 0);

  for (void* top : held) pool.Give(top);
  group.Spawn([&ran] { ran = true; });
  EXPECT_TRUE(group.WaitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace corvex::task::internal
