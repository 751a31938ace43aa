// The connection pool against the real Redis test server (CORVEX_TEST_REDIS_ADDR).
#include "lib/redis/connection_pool.h"

#include <gtest/gtest.h>

#include "lib/common/testing/stores_required.h"
#include "lib/redis/test_support.h"

namespace corvex::redis {
namespace {

using namespace testing_support;  // NOLINT(build/namespaces)
using std::chrono::seconds;

class ConnectionPoolTest : public testing::Test {
 protected:
  void SetUp() override {
    if (RedisAddr().empty()) CORVEX_SKIP_WITHOUT_STORES("CORVEX_TEST_REDIS_ADDR is not set");
  }

  std::unique_ptr<ConnectionPool> MakePool(PoolSettings settings) {
    return std::make_unique<ConnectionPool>(
        settings, [](std::string* error) { return DialTcp(RedisAddr(), error); },
        [this] { return now_; });
  }

  std::chrono::steady_clock::time_point now_{};
};

TEST_F(ConnectionPoolTest, AnIdleConnectionIsReusedUntilItsTimeOutThenClosed) {
  auto pool = MakePool({.max_active = 10, .max_idle = 10, .idle_timeout = seconds(300)});
  AdminConnection admin;
  std::string error;
  long long first = 0;
  {
    PooledConnection connection = pool->Get(&error);
    ASSERT_TRUE(connection) << error;
    first = ClientId(connection.get());
  }
  now_ += seconds(299);
  {
    PooledConnection connection = pool->Get(&error);
    EXPECT_EQ(ClientId(connection.get()), first);
  }
  now_ += seconds(300);
  {
    PooledConnection connection = pool->Get(&error);
    ASSERT_TRUE(connection) << error;
    EXPECT_NE(ClientId(connection.get()), first);
    EXPECT_EQ(pool->Stats(), (PoolStats{.active = 1, .idle = 0}));
  }
  EXPECT_FALSE(admin.Connected(first));
}

TEST_F(ConnectionPoolTest, AtMostMaxIdleConnectionsStayOpen) {
  auto pool = MakePool({.max_active = 10, .max_idle = 1, .idle_timeout = seconds(300)});
  std::string error;
  {
    PooledConnection a = pool->Get(&error);
    PooledConnection b = pool->Get(&error);
    ASSERT_TRUE(a && b) << error;
    EXPECT_EQ(pool->Stats(), (PoolStats{.active = 2, .idle = 0}));
  }
  EXPECT_EQ(pool->Stats(), (PoolStats{.active = 1, .idle = 1}));
}

TEST_F(ConnectionPoolTest, AnExhaustedPoolFailsAtOnceAndRecoversWhenOneComesBack) {
  auto pool = MakePool({.max_active = 2, .max_idle = 2, .idle_timeout = seconds(300)});
  std::string error;
  PooledConnection a = pool->Get(&error);
  {
    PooledConnection b = pool->Get(&error);
    ASSERT_TRUE(a && b) << error;
    PooledConnection c = pool->Get(&error);
    EXPECT_FALSE(c);
    EXPECT_EQ(error, "connection pool exhausted");
  }
  error.clear();
  PooledConnection again = pool->Get(&error);
  EXPECT_TRUE(again) << error;
  EXPECT_EQ(pool->Stats(), (PoolStats{.active = 2, .idle = 0}));
}

TEST_F(ConnectionPoolTest, AFailedDialGivesItsSlotBack) {
  UnusedPort down;
  ConnectionPool pool({.max_active = 1, .max_idle = 1, .idle_timeout = seconds(300)},
                      [&](std::string* error) { return DialTcp(down.Address(), error); });
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string error;
    EXPECT_FALSE(pool.Get(&error));
    EXPECT_EQ(error.rfind("dial tcp " + down.Address() + ": ", 0), 0u) << error;
  }
  EXPECT_EQ(pool.Stats(), (PoolStats{.active = 0, .idle = 0}));
}

TEST_F(ConnectionPoolTest, AConnectionThatFailedAtTheIoLevelIsClosedNotReturned) {
  auto pool = MakePool({.max_active = 10, .max_idle = 10, .idle_timeout = seconds(300)});
  AdminConnection admin;
  std::string error;
  long long killed = 0;
  {
    PooledConnection connection = pool->Get(&error);
    ASSERT_TRUE(connection) << error;
    killed = ClientId(connection.get());
    admin.Kill(killed);
    EXPECT_EQ(Command(connection.get(), {"PING"}), nullptr);
    EXPECT_NE(connection.get()->err, 0);
  }
  EXPECT_EQ(pool->Stats(), (PoolStats{.active = 0, .idle = 0}));
  PooledConnection fresh = pool->Get(&error);
  ASSERT_TRUE(fresh) << error;
  EXPECT_NE(ClientId(fresh.get()), killed);
}

}  // namespace
}  // namespace corvex::redis
