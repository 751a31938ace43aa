// The token queue's order: callers get tokens in the order they came, and a
// token given back goes to the oldest waiter even when a newcomer asks first.
// Everything runs on one loop, so the order of events is fixed by when each
// task suspends, not by how fast threads wake.
#include "lib/mongodb/token_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "lib/task/group.h"
#include "lib/task/task.h"
#include "lib/task/wait.h"

namespace corvex::mongodb {
namespace {

void OnOneLoop(const std::function<void(task::Group&)>& body) {
  task::Group group;
  group.Spawn([&] { body(group); });
  ASSERT_TRUE(group.WaitIdle(task::Clock::now() + std::chrono::seconds(20)));
}

bool YieldUntil(const std::function<bool()>& done) {
  const auto give_up = task::Clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (task::Clock::now() > give_up) return false;
    task::Yield();
  }
  return true;
}

// The holder gives its token back and asks again at once, before the waiter
// it woke has run: the token is the waiter's.
TEST(TokenQueueTest, ATokenGivenBackGoesToTheWaiterNotToANewcomer) {
  TokenQueue queue(1);
  std::vector<std::string> order;
  OnOneLoop([&](task::Group& group) {
    queue.Put();
    group.Spawn([&] {
      queue.Put();
      order.push_back("waiter");
      queue.Take();
    });
    ASSERT_TRUE(YieldUntil([&] { return queue.waiting() == 1; }));
    queue.Take();
    EXPECT_EQ(queue.held(), 1);  // on its way to the waiter
    queue.Put();
    order.push_back("newcomer");
    queue.Take();
  });
  EXPECT_EQ(order, (std::vector<std::string>{"waiter", "newcomer"}));
  EXPECT_EQ(queue.held(), 0);
  EXPECT_EQ(queue.waiting(), 0);
}

TEST(TokenQueueTest, WaitersGetTokensInTheOrderTheyCameAndNeverMoreThanTheCapacity) {
  constexpr int kCapacity = 2;
  constexpr int kWaiters = 5;
  TokenQueue queue(kCapacity);
  std::vector<int> order;
  int64_t most_held = 0;
  OnOneLoop([&](task::Group& group) {
    for (int i = 0; i < kCapacity; ++i) queue.Put();
    for (int i = 0; i < kWaiters; ++i) {
      group.Spawn([&, i] {
        queue.Put();
        order.push_back(i);
        most_held = std::max(most_held, queue.held());
        // Holds its token until the next one is in, so tokens keep moving
        // through the queue rather than sitting free.
        task::Yield();
        queue.Take();
      });
      ASSERT_TRUE(YieldUntil([&] { return queue.waiting() == i + 1; }));
    }
    for (int i = 0; i < kCapacity; ++i) queue.Take();
    ASSERT_TRUE(YieldUntil([&] { return order.size() == kWaiters; }));
  });
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_LE(most_held, kCapacity);
  EXPECT_EQ(queue.held(), 0);
  EXPECT_EQ(queue.waiting(), 0);
}

}  // namespace
}  // namespace corvex::mongodb
