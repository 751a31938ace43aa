// The connection pool against the real Redis test server (CORVEX_TEST_REDIS_ADDR).
#include "lib/redis/connection_pool.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "lib/common/testing/stores_required.h"
#include "lib/redis/testing/redis_test_server.h"
#include "lib/task/testing/slow_lookup.h"

namespace corvex::redis {
namespace {

using namespace testing_support;  // NOLINT(build/namespaces)
using std::chrono::seconds;

// Runs the pool on real connections but with a clock the tests move by hand, so time-outs of
// minutes pass at once. The pool's clock reads now_ through the fixture, so a pool must not
// outlive it.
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

// The first connection is returned at 0 s, borrowed again at 299 s and returned then, which
// restarts its idle time. At 599 s it has been idle for exactly 300 s, so Get closes it and dials
// another. Server-side client ids tell the two apart.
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
  // Asked over the separate admin connection: the old client must be gone on the server too, not
  // just from the pool's counts.
  EXPECT_FALSE(admin.Connected(first));
}

// b is destroyed before a, so b becomes idle first and is pushed out when a comes back. That
// leaves one open connection, the idle one.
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
    // Scoped so that b goes back at the end of the block while a stays borrowed; c is empty and
    // returns nothing.
    PooledConnection b = pool->Get(&error);
    ASSERT_TRUE(a && b) << error;
    PooledConnection c = pool->Get(&error);
    EXPECT_FALSE(c);
    EXPECT_EQ(error, "connection pool exhausted");
  }
  // A successful Get from the idle list leaves *error alone, so the old text would otherwise still
  // be there.
  error.clear();
  PooledConnection again = pool->Get(&error);
  EXPECT_TRUE(again) << error;
  // Still 2 and not 3: `again` took over the connection that b gave back.
  EXPECT_EQ(pool->Stats(), (PoolStats{.active = 2, .idle = 0}));
}

TEST_F(ConnectionPoolTest, AFailedDialGivesItsSlotBack) {
  UnusedPort down;
  ConnectionPool pool({.max_active = 1, .max_idle = 1, .idle_timeout = seconds(300)},
                      [&](std::string* error) { return DialTcp(down.Address(), error); });
  // With max_active 1, a slot lost by the first failure would make the second attempt report an
  // exhausted pool instead of a dial error.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string error;
    EXPECT_FALSE(pool.Get(&error));
    // rfind with position 0 tests for a prefix; the system's reason after it is left open.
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
    // The pool does not check connections itself. It takes this failed command to set err on the
    // context, and Put reads err when the block ends.
    EXPECT_EQ(Command(connection.get(), {"PING"}), nullptr);
    EXPECT_NE(connection.get()->err, 0);
  }
  // Both counts at 0 show the broken connection was closed and its slot freed, rather than kept
  // idle for the next caller.
  EXPECT_EQ(pool->Stats(), (PoolStats{.active = 0, .idle = 0}));
  PooledConnection fresh = pool->Get(&error);
  ASSERT_TRUE(fresh) << error;
  EXPECT_NE(ClientId(fresh.get()), killed);
}

int NoDelay(int fd) {
  // Starts at -1 so that a failed getsockopt cannot pass for a valid setting.
  int on = -1;
  socklen_t length = sizeof on;
  EXPECT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &length), 0);
  return on;
}

std::string RedisPort() { return RedisAddr().substr(RedisAddr().rfind(':') + 1); }

// Names and numbers alike end on a socket that sends each command at once.
// The server listens on 127.0.0.1 only, so "localhost" that lists ::1 first
// also shows the next address is tried after a refusal.
TEST_F(ConnectionPoolTest, DialedConnectionsSendWithoutDelayByNameOrNumber) {
  for (const std::string host : {"127.0.0.1", "localhost", task::testing::kSlowHost}) {
    SCOPED_TRACE(host);
    std::string error;
    // Dialed directly, without a pool, so the ContextPtr itself closes the connection at the end
    // of each round.
    ContextPtr context = DialTcp(host + ":" + RedisPort(), &error);
    ASSERT_NE(context, nullptr) << error;
    EXPECT_EQ(NoDelay(context->fd), 1);
    // A real command has to work as well, since a socket option alone would not prove a usable
    // connection.
    EXPECT_GT(ClientId(context.get()), 0);
  }
}

TEST_F(ConnectionPoolTest, TheHostIsLookedUpOffTheLoop) {
  // Declared outside the lambda so that the dial's outcome can be checked once the helper has
  // returned.
  ContextPtr context;
  std::string error;
  EXPECT_TRUE(task::testing::LoopServedDuringSlowLookup([&] {
    context = DialTcp(std::string(task::testing::kSlowHost) + ":" + RedisPort(), &error);
  }));
  ASSERT_NE(context, nullptr) << error;
  EXPECT_GT(ClientId(context.get()), 0);
}

TEST_F(ConnectionPoolTest, AnUnknownHostFailsTheDialWithTheResolversReason) {
  const std::string address = std::string(task::testing::kMissingHost) + ":" + RedisPort();
  std::string error;
  EXPECT_EQ(DialTcp(address, &error), nullptr);
  // The address appears as the caller wrote it, port included, followed by the resolver's own
  // wording. A different C library may word this reason differently.
  EXPECT_EQ(error, "dial tcp " + address + ": Name or service not known");
}

}  // namespace
}  // namespace corvex::redis
