// Opening pooled connections against the test server: the host looked up off
// the loop, TCP_NODELAY, and error texts that name the host as configured.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <memory>
#include <string>

#include "lib/common/testing/unused_port.h"
#include "lib/mysql/internal/nonblocking.h"
#include "lib/mysql/pool.h"
#include "lib/mysql/testing/test_database.h"
#include "lib/task/testing/slow_lookup.h"

namespace corvex::mysql {
namespace {

using task::testing::kMissingHost;
using task::testing::kSlowHost;

class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testing::TestServerFromEnv();
    if (!server_) GTEST_SKIP() << "no test server";
  }

  // Opening a pool does not connect, so it works for a port where nobody listens; Borrow makes the
  // connection and reports its errors. The check here does not stop the test, so callers assert
  // that the pool is not null.
  std::shared_ptr<Pool> OpenPool(const std::string& host, int port) {
    std::string error;
    auto pool = Pool::Open(host + ":" + std::to_string(port), server_->user, server_->password,
                           testing::kTestDatabase, &error);
    EXPECT_NE(pool, nullptr) << error;
    return pool;
  }

  std::optional<testing::TestServer> server_;
};

int NoDelay(MYSQL* handle) {
  // Neither 0 nor 1, so a failed getsockopt cannot pass for a setting that was read.
  int on = -1;
  socklen_t length = sizeof on;
  EXPECT_EQ(::getsockopt(mysql_get_socket(handle), IPPROTO_TCP, TCP_NODELAY, &on, &length), 0);
  return on;
}

// By number or by name ("localhost" may list ::1 before 127.0.0.1, where the
// server listens: the next address is tried after the refusal).
TEST_F(ConnectTest, PooledConnectionsSendWithoutDelayByNameOrNumber) {
  testing::OpenTestHandle(*server_);  // creates the database when missing
  for (const std::string& host :
       {std::string("127.0.0.1"), std::string("localhost"), std::string(kSlowHost)}) {
    SCOPED_TRACE(host);
    std::shared_ptr<Pool> pool = OpenPool(host, server_->port);
    ASSERT_NE(pool, nullptr);
    std::string error;
    PooledConn conn = pool->Borrow(&error);
    ASSERT_TRUE(conn) << error;
    // Asked of the socket itself, which shows the option in force on the connection the pool
    // handed out.
    EXPECT_EQ(NoDelay(conn.get()), 1);
    EXPECT_EQ(internal::Ping(conn.get()), 0) << mysql_error(conn.get());
  }
}

TEST_F(ConnectTest, TheHostIsLookedUpOffTheLoop) {
  testing::OpenTestHandle(*server_);
  std::shared_ptr<Pool> pool = OpenPool(kSlowHost, server_->port);
  ASSERT_NE(pool, nullptr);
  // Declared outside the lambda, so the connection borrowed during the slow lookup outlives it and
  // can be tried afterwards.
  PooledConn conn;
  std::string error;
  EXPECT_TRUE(task::testing::LoopServedDuringSlowLookup([&] { conn = pool->Borrow(&error); }));
  ASSERT_TRUE(conn) << error;
  EXPECT_EQ(internal::Ping(conn.get()), 0) << mysql_error(conn.get());
}

TEST_F(ConnectTest, FailuresNameTheHostAsConfigured) {
  common::testing::UnusedPort down;
  struct Case {
    std::string host;
    std::string want;
  };
  // The missing host fails in the lookup, the other two at the connect, as their names resolve but
  // the port is unused. The connect texts end at the "(" because the reason after it depends on
  // the system.
  for (const Case& c : {
           Case{kMissingHost, "Unknown server host '" + std::string(kMissingHost) + "' (-2)"},
           Case{"localhost", "Can't connect to server on 'localhost' ("},
           Case{kSlowHost, "Can't connect to server on '" + std::string(kSlowHost) + "' ("},
       }) {
    SCOPED_TRACE(c.host);
    std::shared_ptr<Pool> pool = OpenPool(c.host, down.port());
    ASSERT_NE(pool, nullptr);
    std::string error;
    EXPECT_FALSE(pool->Borrow(&error));
    // Only the start is compared. substr cuts to what is there, so an error shorter than `want`
    // fails the check without throwing.
    EXPECT_EQ(error.substr(0, c.want.size()), c.want) << error;
    // A failed connect must not stay counted as open, or failures would use up the pool.
    EXPECT_EQ(pool->Stats().open, 0);
  }
}

}  // namespace
}  // namespace corvex::mysql
