// The connection pool against the test server: its bound on open
// connections, waiting callers, idle limit, lifetime and broken connections.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "lib/common/convert.h"
#include "lib/mysql/mysql.h"
#include "lib/mysql/pool.h"
#include "lib/mysql/testing/test_database.h"
#include "lib/task/group.h"
#include "lib/task/task.h"

namespace corvex::mysql {
namespace {

using testing::StoreTest;

// Waits (bounded) until `done` holds; false when it never did.
template <class F>
bool Eventually(F done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

int64_t ConnectionId(Mysql& db) {
  std::optional<Rows> rows = db.SelectBySql("SELECT CONNECTION_ID() AS id", {});
  if (!rows || rows->size() != 1) return -1;
  return common::Int64All(rows->front().at("id"));
}

TEST_F(StoreTest, CallersWaitWhileMaxOpenConnectionsAreBusy) {
  constexpr char kLock[] = "corvex_libmysql_pool_test";
  // The holder keeps a server lock on its single connection; statements
  // waiting for that lock hold their pooled connections busy.
  auto holder = testing::OpenTestHandle(*server_, 1, 1);
  ASSERT_EQ(holder->CountBySql("SELECT GET_LOCK(?, 0)", {kLock}), 1);
  auto db = testing::OpenTestHandle(*server_, /*max_open=*/2, /*max_idle=*/1);

  std::vector<int64_t> got(4, -1);
  std::vector<std::thread> callers;
  for (size_t i = 0; i < got.size(); ++i) {
    callers.emplace_back([&, i] {
      got[i] = db->CountBySql("SELECT GET_LOCK(?, 600) + RELEASE_LOCK(?) - 1", {kLock, kLock});
    });
  }
  EXPECT_TRUE(Eventually([&] {
    PoolStats s = db->Stats();
    return s.in_use == 2 && s.waiting == 2;
  }));
  EXPECT_TRUE(Eventually([&] {
    return holder->CountBySql(
               "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE STATE = 'User lock' "
               "AND INFO LIKE '%RELEASE_LOCK%'",
               {}) == 2;
  }));
  PoolStats busy = db->Stats();
  EXPECT_EQ(busy.open, 2);
  EXPECT_EQ(busy.waiting, 2);

  EXPECT_EQ(holder->CountBySql("SELECT RELEASE_LOCK(?)", {kLock}), 1);
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(got, std::vector<int64_t>(4, 1));
  PoolStats after = db->Stats();
  EXPECT_EQ(after.open, 1);
  EXPECT_EQ(after.idle, 1);
  EXPECT_EQ(after.in_use, 0);
  EXPECT_THAT(capture_->log_lines(), ::testing::IsEmpty());
}

// On tasks, neither a statement waiting for the server nor a caller waiting
// for a connection may hold a loop thread. The pool allows more connections
// than there are loops, so that statements blocking their threads would
// stall every loop whatever the machine's size: the callers behind them would
// never be seen waiting in the pool.
TEST_F(StoreTest, TasksWaitingForTheServerOrAConnectionHoldNoThread) {
  constexpr char kLock[] = "corvex_libmysql_pool_task_test";
  constexpr int kCallers = 40;
  auto holder = testing::OpenTestHandle(*server_, 1, 1);
  ASSERT_EQ(holder->CountBySql("SELECT GET_LOCK(?, 0)", {kLock}), 1);
  {
    task::Group first;  // the loops start with the first task
    first.Spawn([] {});
    ASSERT_TRUE(first.WaitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  }
  const int max_open = static_cast<int>(task::LoopCount()) + 2;
  ASSERT_LT(max_open, kCallers);
  auto db = testing::OpenTestHandle(*server_, max_open, max_open);

  std::vector<int64_t> got(kCallers, -1);
  task::Group callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.Spawn([&, i] {
      got[i] = db->CountBySql("SELECT GET_LOCK(?, 600) + RELEASE_LOCK(?) - 1", {kLock, kLock});
    });
  }
  EXPECT_TRUE(Eventually([&] {
    PoolStats s = db->Stats();
    return s.in_use == max_open && s.waiting == kCallers - max_open;
  }));
  // Meanwhile another task gets through the loops at once.
  std::atomic<bool> other_ran{false};
  task::Group other;
  other.Spawn([&] { other_ran = true; });
  EXPECT_TRUE(other.WaitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  EXPECT_TRUE(other_ran.load());

  EXPECT_EQ(holder->CountBySql("SELECT RELEASE_LOCK(?)", {kLock}), 1);
  ASSERT_TRUE(callers.WaitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
  EXPECT_EQ(got, std::vector<int64_t>(kCallers, 1));
  EXPECT_EQ(db->Stats().waiting, 0);
  EXPECT_THAT(capture_->log_lines(), ::testing::IsEmpty());
}

// Callers get the one connection in the order they came. Each caller, once
// served, gives the connection back and at once asks again: as a newcomer it
// is first to reach the pool while the caller woken for the connection is
// still on its way, and must queue behind everyone already waiting.
TEST_F(StoreTest, CallersAreServedInTheOrderTheyCameAndNewcomersQueueBehind) {
  constexpr int kWaiters = 20;
  auto db = testing::OpenTestHandle(*server_, /*max_open=*/1, /*max_idle=*/1);
  std::string error;
  PooledConn held = db->DB->Borrow(&error);
  ASSERT_TRUE(held) << error;

  std::mutex mu;
  std::vector<int> served;  // Guarded by mu.
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      for (int round = 0; round < 2; ++round) {
        std::string why;
        PooledConn conn = db->DB->Borrow(&why);
        std::lock_guard lock(mu);
        served.push_back(conn ? i : -1);
      }
    });
    // The next one comes only once this one is known to wait.
    if (!Eventually([&] { return db->Stats().waiting == i + 1; })) {
      ADD_FAILURE() << "caller " << i << " never waited";
      break;
    }
  }
  held.Release();
  for (std::thread& t : waiters) t.join();

  // The queued callers first, in order; then the newcomers, each once (in
  // whatever order their threads came back).
  std::vector<int> in_order(kWaiters);
  std::iota(in_order.begin(), in_order.end(), 0);
  ASSERT_EQ(served.size(), 2u * kWaiters);
  EXPECT_EQ(std::vector<int>(served.begin(), served.begin() + kWaiters), in_order);
  EXPECT_THAT(std::vector<int>(served.begin() + kWaiters, served.end()),
              ::testing::UnorderedElementsAreArray(in_order));
  EXPECT_EQ(db->Stats().waiting, 0);
}

TEST_F(StoreTest, KilledConnectionIsReplaced) {
  auto db = testing::OpenTestHandle(*server_, /*max_open=*/1, /*max_idle=*/1);
  int64_t first = ConnectionId(*db);
  ASSERT_GT(first, 0);
  Run("KILL " + std::to_string(first));
  int64_t second = ConnectionId(*db);
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_EQ(db->Stats().open, 1);
  // Killed inside a transaction: the transaction fails, the next call works.
  EXPECT_FALSE(db->ExecTx("killed", [&](Tx& tx) {
    std::optional<Rows> rows = db->SelectBySqlByTx(&tx, "SELECT CONNECTION_ID() AS id", {});
    Run("KILL " + std::to_string(common::Int64All(rows->front().at("id"))));
    return db->ExecBySqlByTx(&tx, "SELECT 1", {}).has_value();
  }));
  EXPECT_GT(ConnectionId(*db), 0);
  EXPECT_EQ(db->Stats().open, 1);
}

TEST_F(StoreTest, ConnectionsOlderThanTheLifetimeAreRetired) {
  auto db = testing::OpenTestHandle(*server_, 1, 1);
  int64_t first = ConnectionId(*db);
  db->DB->SetConnMaxLifetime(std::chrono::nanoseconds(1));
  int64_t second = ConnectionId(*db);
  EXPECT_NE(first, second);
  EXPECT_NE(ConnectionId(*db), second);
  EXPECT_EQ(db->Stats().open, 0);
}

// Idle connections are reused newest first, so an old one may never be
// borrowed again: it must still be closed once it is past its lifetime.
TEST_F(StoreTest, IdleConnectionsAreClosedOnceTheirLifetimeHasPassed) {
  auto db = testing::OpenTestHandle(*server_, 2, 2);
  ASSERT_GT(ConnectionId(*db), 0);
  ASSERT_EQ(db->Stats().idle, 1);
  db->DB->SetConnMaxLifetime(std::chrono::milliseconds(200));
  EXPECT_TRUE(Eventually([&] { return db->Stats().open == 0; }));
  EXPECT_EQ(db->Stats().idle, 0);
  EXPECT_GT(ConnectionId(*db), 0);  // a fresh one serves the next call
}

}  // namespace
}  // namespace corvex::mysql
