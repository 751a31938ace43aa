// The pool registry and Del against the real Redis test server
// (CORVEX_TEST_REDIS_ADDR). Keys start with "docstore_test:".
#include "lib/redis/redis_pool.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "lib/common/testing/stores_required.h"
#include "lib/redis/testing/redis_test_server.h"
#include "lib/task/group.h"

namespace corvex::redis {
namespace {

using namespace testing_support;  // NOLINT(build/namespaces)

// Each test installs its own registry with InitRedisBySize, drives Del or a pool directly, and
// then checks three things: the return value, the captured log lines and the pool counts. The
// registry is process-wide, so a test starts by replacing whatever the previous one left.
// LogCapture is created after the set-up steps, so that only lines from the calls under test are
// compared. The fixture's tests need the configured server; the hung-cache test stands outside it
// because it brings its own listener.
class RedisPoolTest : public testing::Test {
 protected:
  void SetUp() override {
    if (RedisAddr().empty()) CORVEX_SKIP_WITHOUT_STORES("CORVEX_TEST_REDIS_ADDR is not set");
  }

  // The code must be registered, as the result of find is dereferenced unchecked. The returned
  // pointer keeps the pool alive even if the registry is swapped afterwards.
  std::shared_ptr<ConnectionPool> Pool(std::string_view code) {
    return RedisPool()->find(code)->second;
  }
};

TEST_F(RedisPoolTest, EveryEntryBecomesAPoolAndNoConnectionIsOpened) {
  InitRedisBySize("newother=" + RedisAddr() + ",other=" + RedisAddr() + ",nohost", 100, 30, 300);
  std::vector<std::string> codes;
  for (const auto& [code, pool] : *RedisPool()) codes.push_back(code);
  // The registry is an ordered map, so codes come out sorted rather than in address-list order:
  // "newother" precedes "nohost" because 'e' sorts before 'o'.
  EXPECT_EQ(codes, (std::vector<std::string>{"newother", "nohost", "other"}));
  for (const auto& [code, stats] : RedisPoolStats()) {
    EXPECT_EQ(stats, (PoolStats{.active = 0, .idle = 0})) << code;
  }
}

TEST_F(RedisPoolTest, DelOfTwoKeysOfWhichOneExistsSucceedsAndRemovesIt) {
  AdminConnection admin;
  admin.Run({"SET", "docstore_test:present", "1"});
  // Clears a key that an earlier run may have left, so that exactly one of the two exists.
  admin.Run({"DEL", "docstore_test:absent"});
  InitRedisBySize("newother=" + RedisAddr(), 100, 30, 300);
  LogCapture capture;
  EXPECT_TRUE(Del("newother", {"docstore_test:present", "docstore_test:absent"}));
  EXPECT_EQ(admin.Run({"EXISTS", "docstore_test:present"})->integer, 0);
  EXPECT_TRUE(capture.Lines().empty());
  // Del hands its connection back on return. It stays open, so it counts as active and idle at
  // once.
  EXPECT_EQ(RedisPoolStats().at("newother"), (PoolStats{.active = 1, .idle = 1}));
}

// A cache that takes connections and never answers: deletes on tasks wait
// for it without holding a loop thread, and fail, logged, once it goes.
TEST(RedisPoolHungServerTest, DeletesWaitingOnAHungCacheHoldNoThread) {
  // Must stay below the pool limit of 100 and the listen backlog of 128, so that no delete is
  // refused or left dialing.
  constexpr int kDeletes = 40;
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Nothing ever calls accept: the kernel completes the handshakes from the backlog, so dialing
  // succeeds and each DEL then waits for a reply that never comes.
  ASSERT_EQ(::listen(listener, 128), 0);
  socklen_t length = sizeof address;
  // The port was left at 0, so bind picked a free one; this reads it back for the pool's address.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  InitRedisBySize("hung=127.0.0.1:" + std::to_string(ntohs(address.sin_port)), 100, 30, 300);

  LogCapture capture;
  std::atomic<int> failed{0};
  task::Group deletes;
  for (int i = 0; i < kDeletes; ++i) {
    deletes.Spawn([&] {
      if (!Del("hung", {"docstore_test:hung"})) failed.fetch_add(1);
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits until all 40 deletes hold a connection; the deadline turns a stall into a failed
  // expectation instead of an endless loop.
  while (RedisPoolStats().at("hung").active < kDeletes &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(RedisPoolStats().at("hung").active, kDeletes);
  std::atomic<bool> other_ran{false};
  task::Group other;
  // This task can finish only if a loop thread is free while the deletes are still waiting.
  other.Spawn([&] { other_ran = true; });
  EXPECT_TRUE(other.WaitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  EXPECT_TRUE(other_ran.load());
  // No delete has given up yet, so the task above really ran alongside 40 pending ones.
  EXPECT_EQ(failed.load(), 0);

  ::close(listener);  // resets the connections it never accepted
  ASSERT_TRUE(deletes.WaitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  EXPECT_EQ(failed.load(), kDeletes);
  EXPECT_TRUE(capture.Has("redisutil-DELError "));
}

TEST_F(RedisPoolTest, ACodeGivenTwiceKeepsItsLastEntry) {
  UnusedPort down;
  // The first address refuses connections, so Del can succeed only if the second entry replaced
  // it.
  InitRedisBySize("a=" + down.Address() + ",a=" + RedisAddr(), 100, 30, 300);
  EXPECT_TRUE(Del("a", {"docstore_test:twice"}));
}

TEST_F(RedisPoolTest, DelWithoutKeysIsRefusedByTheServerAndLogged) {
  InitRedisBySize("newother=" + RedisAddr(), 100, 30, 300);
  LogCapture capture;
  EXPECT_FALSE(Del("newother", {}));
  const std::vector<std::string> lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // Calling rfind with position 0 matches only at the start of the line, making this a prefix
  // check that ignores the rest of the server's wording.
  EXPECT_EQ(lines[0].rfind("redisutil-DELError ERR wrong number of arguments", 0), 0u) << lines[0];
}

TEST_F(RedisPoolTest, AnUnknownCodeIsCaughtLoggedWithItsStackAndFalse) {
  InitRedisBySize("newother=" + RedisAddr(), 100, 30, 300);
  LogCapture capture;
  EXPECT_FALSE(Del("missing", {"docstore_test:k"}));
  const std::vector<std::string> lines = capture.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "no redis pool is registered under the code \"missing\"");
  // Every line after the message belongs to the stack, and each must contain a comma.
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_NE(lines[i].find(','), std::string::npos);
}

TEST_F(RedisPoolTest, APoolThatCannotConnectLogsTheAddressThenTheDelError) {
  UnusedPort down;
  InitRedisBySize("down=" + down.Address() + ",nohost,newother=" + RedisAddr(), 100, 30, 300);
  struct DownCase {
    const char* code;
    std::string connect_line;
  };
  const DownCase cases[] = {
      {"down", "redis addr [" + down.Address() + "] init error:[dial tcp " + down.Address() +
                   ": Connection refused]"},
      {"nohost", "redis addr [] init error:[pool entry \"nohost\" has no address]"},
  };
  for (const DownCase& c : cases) {
    SCOPED_TRACE(c.code);
    LogCapture capture;
    EXPECT_FALSE(Del(c.code, {"docstore_test:k"}));
    const std::vector<std::string> lines = capture.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], c.connect_line);
    // Cuts the reason out of the connect line: the first ":[" comes right after "init error",
    // since the colon in an address is followed by digits. For "nohost" this leaves the reason
    // plus a closing bracket, which the next line drops.
    const std::string reason = lines[0].substr(lines[0].find(":[") + 2);
    EXPECT_EQ(lines[1], "redisutil-DELError " + reason.substr(0, reason.size() - 1));
    // A failed dial must give its slot back, or repeated failures would use up the pool.
    EXPECT_EQ(RedisPoolStats().at(c.code), (PoolStats{.active = 0, .idle = 0}));
  }
  EXPECT_TRUE(Del("newother", {"docstore_test:k"}));
}

TEST_F(RedisPoolTest, AnExhaustedPoolFailsAtOnce) {
  InitRedisBySize("newother=" + RedisAddr(), 2, 2, 300);
  std::string error;
  // Both connections stay held until the test ends, filling the limit of 2.
  PooledConnection a = Pool("newother")->Get(&error);
  PooledConnection b = Pool("newother")->Get(&error);
  ASSERT_TRUE(a && b) << error;
  LogCapture capture;
  EXPECT_FALSE(Del("newother", {"docstore_test:k"}));
  // Exactly one line: no dial was attempted, so there is no "init error" line before it.
  EXPECT_EQ(capture.Lines(),
            std::vector<std::string>{"redisutil-DELError connection pool exhausted"});
}

TEST_F(RedisPoolTest, AConnectionTheServerDroppedIsNotReused) {
  InitRedisBySize("newother=" + RedisAddr(), 100, 30, 300);
  ASSERT_TRUE(Del("newother", {"docstore_test:k"}));
  long long dropped = 0;
  {
    std::string error;
    // The inner scope returns this connection to the pool before the kill, so the next Del picks
    // up the dropped one.
    PooledConnection idle = Pool("newother")->Get(&error);  // the one Del used
    ASSERT_TRUE(idle) << error;
    dropped = ClientId(idle.get());
  }
  AdminConnection admin;
  admin.Kill(dropped);

  LogCapture capture;
  // The pool still offers the dead connection, and Del reports the failure without retrying on a
  // new one.
  EXPECT_FALSE(Del("newother", {"docstore_test:k"}));
  const std::vector<std::string> lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("redisutil-DELError ", 0), 0u) << lines[0];
  // The broken connection was discarded instead of going back to idle, so the next Del dials
  // afresh and succeeds.
  EXPECT_EQ(RedisPoolStats().at("newother"), (PoolStats{.active = 0, .idle = 0}));
  EXPECT_TRUE(Del("newother", {"docstore_test:k"}));
}

}  // namespace
}  // namespace corvex::redis
