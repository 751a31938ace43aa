// Authentication against the shared single-node test Redis, and against a
// store that is down.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/interceptors/interceptors.h"
#include "framework/interceptors/testing/redis.h"
#include "lib/common/testing/stores_required.h"

namespace corvex::framework::interceptors {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Tests share one Redis server and one hash with whatever else uses them, so each keeps to its own
// field. The interceptor's clock is now_, which stands still until a test moves it.
class NodeAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* address = std::getenv("CORVEX_TEST_REDIS_ADDR");
    // An empty variable counts as not set.
    if (address == nullptr || *address == '\0') {
      CORVEX_SKIP_WITHOUT_STORES("CORVEX_TEST_REDIS_ADDR not set");
    }
    address_ = address;
    const std::string host = address_.substr(0, address_.rfind(':'));
    const int port = std::stoi(address_.substr(address_.rfind(':') + 1));
    redis_.reset(redisConnect(host.c_str(), port));
    // hiredis returns null when it cannot allocate a context and otherwise reports a failed
    // connection in err, so both are checked.
    ASSERT_TRUE(redis_ && redis_->err == 0) << "cannot reach " << address_;
    // Fields named after the test, so tests running side by side do not meet.
    app_ = std::string("app-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  void TearDown() override {
    // TearDown also runs after a SetUp that stopped before connecting, when redis_ is still null.
    // Only this test's field is deleted, as other tests may be using the hash.
    if (redis_) Command({"HDEL", kKey, app_});
  }

  // Sends each argument with its length, so spaces or percent signs in a value need no quoting.
  // The pointers lead into args, which outlives the call.
  void Command(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    for (const auto& arg : args) {
      argv.push_back(arg.data());
      lengths.push_back(arg.size());
    }
    auto* reply = static_cast<redisReply*>(
        redisCommandArgv(redis_.get(), static_cast<int>(argv.size()), argv.data(), lengths.data()));
    // A lost connection gives a null reply, so this has to stop the function before the reply is
    // read.
    ASSERT_NE(reply, nullptr);
    // The text is read only when the check fails, that is for an error reply, which carries one.
    EXPECT_NE(reply->type, REDIS_REPLY_ERROR) << reply->str;
    freeReplyObject(reply);
  }

  AuthOptions Options() {
    AuthOptions options;
    options.host = address_;
    options.type = "node";
    options.key = kKey;
    options.strict_control = true;
    // The clock reads the fixture through this, so the chain must not outlive the fixture. The
    // tests keep it as a local of the test body.
    options.now = [this] { return now_; };
    return options;
  }

  struct RedisFree {
    void operator()(redisContext* c) const { redisFree(c); }
  };
  std::unique_ptr<redisContext, RedisFree> redis_;
  std::string address_;
  std::string app_;
  SteadyClock::time_point now_{};
};

TEST_F(NodeAuthTest, ChecksTheCallersCredentials) {
  Command({"HSET", kKey, app_, "t0k3n-right"});
  AuthChain auth(Options());
  struct Case {
    const char* name;
    Call::Metadata metadata;
    grpc::StatusCode code;
    const char* message;
  };
  // The first three rows lack a header and are refused before any lookup. The wrong token and the
  // prefix reach the comparison, and the unknown application ends at the lookup with the same
  // message as they do.
  const Case cases[] = {
      {"no metadata", {}, grpc::StatusCode::UNAUTHENTICATED, "app/token required"},
      {"app only", {{"app", app_}}, grpc::StatusCode::UNAUTHENTICATED, "app/token required"},
      {"token only",
       {{"token", "t0k3n-right"}},
       grpc::StatusCode::UNAUTHENTICATED,
       "app/token required"},
      {"wrong token",
       {{"app", app_}, {"token", "t0k3n-wrong"}},
       grpc::StatusCode::UNAUTHENTICATED,
       "access denied"},
      {"token's prefix",
       {{"app", app_}, {"token", "t0k3n"}},
       grpc::StatusCode::UNAUTHENTICATED,
       "access denied"},
      {"unknown app",
       {{"app", app_ + "-unknown"}, {"token", "t0k3n-right"}},
       grpc::StatusCode::UNAUTHENTICATED,
       "access denied"},
  };
  // The wrong-token row already puts the stored token in the cache, so the accepted call after the
  // loop also shows that a refusal does not spoil the entry.
  for (const Case& c : cases) ExpectRefused(auth.Call(c.metadata), c.code, c.message, c.name);
  ExpectAccepted(auth.Call(app_, "t0k3n-right"), "right token");
}

TEST_F(NodeAuthTest, CachesLookedUpTokensForFiveMinutes) {
  Command({"HSET", kKey, app_, "t0k3n-old"});
  AuthChain auth(Options());
  ExpectAccepted(auth.Call(app_, "t0k3n-old"), "first lookup");

  Command({"HSET", kKey, app_, "t0k3n-new"});
  // One second short of the five minutes, so the entry from the first lookup still decides: the
  // old token passes and the new one does not.
  now_ += 5min - 1s;
  ExpectAccepted(auth.Call(app_, "t0k3n-old"), "changed in the store, still cached");
  ExpectRefused(auth.Call(app_, "t0k3n-new"), grpc::StatusCode::UNAUTHENTICATED, "access denied",
                "new token before the cache expires");

  // The entry is now exactly five minutes old and no longer counts, so expiry comes at the limit
  // and not after it. The refused old token causes the new lookup, which caches the new token for
  // the last call.
  now_ += 1s;
  ExpectRefused(auth.Call(app_, "t0k3n-old"), grpc::StatusCode::UNAUTHENTICATED, "access denied",
                "old token after the cache expired");
  ExpectAccepted(auth.Call(app_, "t0k3n-new"), "new token after the cache expired");
}

// The clock does not move between the two calls, so the second can pass only because the first
// left nothing in the cache.
TEST_F(NodeAuthTest, AnAppAddedToTheStoreIsAcceptedAtOnce) {
  AuthChain auth(Options());
  ExpectRefused(auth.Call(app_, "t0k3n"), grpc::StatusCode::UNAUTHENTICATED, "access denied",
                "not in the store yet");
  Command({"HSET", kKey, app_, "t0k3n"});
  ExpectAccepted(auth.Call(app_, "t0k3n"), "absence is not cached");
}

TEST(AuthOptionsTest, StartUpChecksNameTheFirstMissingSetting) {
  struct Case {
    const char* host;
    const char* type;
    const char* key;
    std::optional<std::string> error;
  };
  // Rows with several empty settings fix the order of the checks: host before type, and type
  // before key. The last row is complete and gives no error.
  const Case cases[] = {
      {"", "", "", "empty redis host"},
      {"", "node", "apps", "empty redis host"},
      {"127.0.0.1:6379", "", "", "empty redis type"},
      {"127.0.0.1:6379", "cluster", "", "empty redis key"},
      {"127.0.0.1:6379", "node", "apps", std::nullopt},
  };
  for (const Case& c : cases) {
    AuthOptions options;
    options.host = c.host;
    options.type = c.type;
    options.key = c.key;
    EXPECT_EQ(CheckAuthOptions(options), c.error) << c.host << "|" << c.type << "|" << c.key;
  }
}

// --- A store that is down -------------------------------------------------------

TEST(AuthStoreDownTest, StrictControlDecidesWhetherTheCallPasses) {
  // Nothing listens on a port just found free, so each lookup fails to connect.
  const std::string address = "127.0.0.1:" + std::to_string(FreePort());
  for (const bool strict : {true, false}) {
    AuthOptions options;
    options.host = address;
    options.type = "node";
    options.pass = kPassword;
    options.key = kKey;
    options.strict_control = strict;
    // A new chain for each setting, so that nothing kept from the strict round affects the other.
    AuthChain auth(options);
    ::testing::internal::CaptureStderr();
    const Outcome outcome = auth.Call("billing", "t0k3n-secret");
    const std::string logged = ::testing::internal::GetCapturedStderr();
    if (strict) {
      ExpectRefused(outcome, grpc::StatusCode::INTERNAL, "auth lookup failed", "strict");
    } else {
      ExpectAccepted(outcome, "not strict");
    }
    // The failure is logged in both modes, also when the call passes, since the caller then sees
    // no sign of it. Neither the caller's token nor the store's password may show up in the line.
    EXPECT_NE(logged.find("auth lookup failed"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("t0k3n-secret"), std::string::npos) << logged;
    EXPECT_EQ(logged.find(kPassword), std::string::npos) << logged;
  }
}

}  // namespace
}  // namespace corvex::framework::interceptors
