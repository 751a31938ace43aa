// The call interceptors as a caller meets them: the corvex binary on the real
// test stores, called over gRPC. Table locks taken from a test connection
// hold the service's statements, so that a call is still running when its
// deadline passes, the caller cancels or the breaker and shedder judge it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/common/testing/stores_required.h"
#include "rpc/pb/corvex.pb.h"
#include "tests/support/e2e_service.h"
#include "tests/support/e2e_stores.h"
#include "tests/support/h2_call.h"

namespace corvex {
namespace {

using grpc::StatusCode;
using testing::CredentialHash;
using testing::E2eService;
using testing::E2eSql;
using testing::Eventually;
using testing::PendingCall;
using testing::RandomId;
using testing::RawReply;
using testing::TableLock;

class E2eInterceptorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::E2eStoresConfigured()) {
      CORVEX_SKIP_WITHOUT_STORES("the test stores are not configured");
    }
  }
};

std::string ListingOf(int64_t ent_id) {
  BuyProductListReq request;
  request.set_entid(ent_id);
  return request.SerializeAsString();
}

std::string SeatsOf(int64_t wait_empower_id) {
  UsePersonListReq request;
  request.set_wait_empower_id(wait_empower_id);
  return request.SerializeAsString();
}

std::string ScrapeOrEmpty(int port) {
  return testing::HttpGet("127.0.0.1", port, "/metrics").value_or("");
}

bool HasLine(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

void ExpectStatus(const RawReply& reply, StatusCode code, const std::string& message) {
  EXPECT_EQ(reply.code, code) << reply.message;
  EXPECT_EQ(reply.message, message);
}

// ---- time-out

TEST_F(E2eInterceptorsTest, ABlockedListingTimesOutAndTheServiceAnswersAfterTheLockGoes) {
  const std::string db = std::string(testing::kE2eDatabase) + "_timeout_listing";
  E2eSql sql(db);
  const int64_t ent_id = RandomId();
  const int64_t product =
      sql.Exec("INSERT INTO quorvane_wait_empower (ent_id, product_type, create_time) VALUES (" +
               std::to_string(ent_id) + ", 'VIP订阅', NOW())");
  E2eService service({.database = db, .extra = "Timeout: 300\n"});
  ASSERT_TRUE(service.Started()) << service.child().err();

  TableLock lock(db, "quorvane_wait_empower");
  ExpectStatus(service.client().Call("/Corvex/buyProductList", ListingOf(ent_id)),
               StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded");
  EXPECT_TRUE(Eventually([&] { return sql.SessionsWaitingForLock() >= 1; }))
      << "the listing runs on behind the answer";
  lock.Release();

  const RawReply listed = service.client().Call("/Corvex/buyProductList", ListingOf(ent_id));
  ASSERT_EQ(listed.code, StatusCode::OK) << listed.message;
  BuyProductListResp response;
  ASSERT_TRUE(response.ParseFromString(listed.bytes));
  ASSERT_EQ(response.data_size(), 1);
  EXPECT_EQ(response.data(0).wait_empower_id(), product);
}

TEST_F(E2eInterceptorsTest, ATimedOutSeatAssignmentStillWritesItsSeat) {
  const std::string db = std::string(testing::kE2eDatabase) + "_timeout_seat";
  E2eSql sql(db);
  E2eService service({.database = db, .extra = "Timeout: 300\n"});
  ASSERT_TRUE(service.Started()) << service.child().err();

  AddUsePersonReq assign;
  assign.set_wait_empower_id(RandomId());
  assign.set_ent_user_id(RandomId());
  assign.set_entid(RandomId());
  const std::string seat_count = "SELECT COUNT(*) FROM quorvane_power WHERE wait_empower_id = " +
                                 std::to_string(assign.wait_empower_id()) +
                                 " AND ent_user_id = " + std::to_string(assign.ent_user_id()) +
                                 " AND status = 1";

  TableLock lock(db, "quorvane_power");
  ExpectStatus(service.client().Call("/Corvex/addUsePerson", assign.SerializeAsString()),
               StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded");
  ASSERT_TRUE(Eventually([&] { return sql.SessionsWaitingForLock() >= 1; }));
  lock.Release();
  EXPECT_TRUE(Eventually([&] { return sql.Value(seat_count) == "1"; }))
      << "the seat row of the timed-out call was never written";
}

TEST_F(E2eInterceptorsTest, ACallerDeadlineShorterThanTheTimeoutWins) {
  const std::string db = std::string(testing::kE2eDatabase) + "_timeout_caller";
  const int metrics_port = testing::FreePort();
  // A time-out far beyond the wait below: an answer in time can only come from
  // the caller's deadline.
  E2eService service({.database = db,
                      .extra = "Timeout: 600000\nPrometheus:\n  Host: 127.0.0.1\n  Port: " +
                               std::to_string(metrics_port) + "\n"});
  ASSERT_TRUE(service.Started()) << service.child().err();
  ASSERT_EQ(service.client().HealthStatus(""), 1);

  TableLock lock(db, "quorvane_wait_empower");
  // A gRPC client would reset the call at its own deadline, which runs out
  // before the server's (it started when the call was sent): the server would
  // meet a cancel. This caller sends the deadline and never resets it, so the
  // answer is the server's own.
  const RawReply reply = testing::H2Call(service.target(), "/Corvex/buyProductList",
                                         ListingOf(RandomId()), {{"grpc-timeout", "100m"}});
  ExpectStatus(reply, StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded");
  // Its metrics count it so, while the listing still waits.
  const std::string deadline =
      R"(rpc_server_requests_code_total{method="/Corvex/BuyProductList",code="DEADLINE_EXCEEDED"} 1)";
  EXPECT_TRUE(Eventually([&] { return HasLine(ScrapeOrEmpty(metrics_port), deadline); }))
      << ScrapeOrEmpty(metrics_port);
}

TEST_F(E2eInterceptorsTest, ACallerCancellingIsAnsweredCanceledByTheServer) {
  const std::string db = std::string(testing::kE2eDatabase) + "_timeout_cancel";
  E2eSql sql(db);
  const int metrics_port = testing::FreePort();
  E2eService service({.database = db,
                      .extra = "Timeout: 5000\nPrometheus:\n  Host: 127.0.0.1\n  Port: " +
                               std::to_string(metrics_port) + "\n"});
  ASSERT_TRUE(service.Started()) << service.child().err();

  TableLock lock(db, "quorvane_wait_empower");
  PendingCall call(service.target(), "/Corvex/buyProductList", ListingOf(RandomId()));
  ASSERT_TRUE(Eventually([&] { return sql.SessionsWaitingForLock() >= 1; }));
  call.Cancel();
  EXPECT_EQ(call.Wait().code, StatusCode::CANCELLED);
  // The server's own answer shows in its metrics.
  const std::string canceled =
      R"(rpc_server_requests_code_total{method="/Corvex/BuyProductList",code="CANCELLED"} 1)";
  EXPECT_TRUE(Eventually([&] { return HasLine(ScrapeOrEmpty(metrics_port), canceled); }))
      << ScrapeOrEmpty(metrics_port);
}

// ---- authentication

TEST_F(E2eInterceptorsTest, CredentialsAreCheckedAgainstTheRedisHash) {
  CredentialHash hash;
  hash.Set("billing", "s3cret-token");
  E2eService service(
      {.extra = "Auth: true\nRedis:\n  Host: " + testing::E2eEnv("CORVEX_TEST_REDIS_ADDR") +
                "\n  Type: node\n  Key: " + hash.name() + "\n"});
  ASSERT_TRUE(service.Started()) << service.child().err();

  const struct {
    const char* name;
    std::multimap<std::string, std::string> metadata;
    StatusCode code;
    const char* message;
  } cases[] = {
      {"no metadata", {}, StatusCode::UNAUTHENTICATED, "app/token required"},
      {"app only", {{"app", "billing"}}, StatusCode::UNAUTHENTICATED, "app/token required"},
      {"token only",
       {{"token", "s3cret-token"}},
       StatusCode::UNAUTHENTICATED,
       "app/token required"},
      {"wrong token",
       {{"app", "billing"}, {"token", "guess"}},
       StatusCode::UNAUTHENTICATED,
       "access denied"},
      {"unknown app",
       {{"app", "payroll"}, {"token", "s3cret-token"}},
       StatusCode::UNAUTHENTICATED,
       "access denied"},
      {"right token", {{"app", "billing"}, {"token", "s3cret-token"}}, StatusCode::OK, ""},
  };
  for (const auto& c : cases) {
    const RawReply reply =
        service.client().Call("/Corvex/buyProductList", ListingOf(RandomId()), c.metadata);
    EXPECT_EQ(reply.code, c.code) << c.name << ": " << reply.message;
    EXPECT_EQ(reply.message, c.message) << c.name;
  }

  // A looked-up token is kept for minutes: a change in Redis is not seen yet.
  hash.Set("billing", "rotated-token");
  EXPECT_EQ(service.client()
                .Call("/Corvex/buyProductList", ListingOf(RandomId()),
                      {{"app", "billing"}, {"token", "s3cret-token"}})
                .code,
            StatusCode::OK);
}

TEST_F(E2eInterceptorsTest, StrictControlDecidesWhenTheCredentialStoreIsDown) {
  const std::string down = "127.0.0.1:" + std::to_string(testing::FreePort());
  const struct {
    const char* strict;
    StatusCode code;
  } cases[] = {{"true", StatusCode::INTERNAL}, {"false", StatusCode::OK}};
  for (const auto& c : cases) {
    E2eService service({.extra = std::string("Auth: true\nStrictControl: ") + c.strict +
                                 "\nRedis:\n  Host: " + down +
                                 "\n  Type: node\n  Key: e2e:apps\n"});
    ASSERT_TRUE(service.Started()) << service.child().err();
    const RawReply reply = service.client().Call("/Corvex/buyProductList", ListingOf(RandomId()),
                                                 {{"app", "billing"}, {"token", "any"}});
    EXPECT_EQ(reply.code, c.code) << "StrictControl " << c.strict << ": " << reply.message;
  }
}

// ---- circuit breaker and load shedding

TEST_F(E2eInterceptorsTest, RepeatedTimeOutsOpenTheCircuitBreaker) {
  const std::string db = std::string(testing::kE2eDatabase) + "_breaker";
  E2eService service({.database = db, .extra = "Timeout: 50\n"});
  ASSERT_TRUE(service.Started()) << service.child().err();

  TableLock lock(db, "quorvane_wait_empower");
  std::optional<RawReply> refused;
  int timed_out = 0;
  for (int i = 0; i < 200 && !refused; ++i) {
    const RawReply reply = service.client().Call("/Corvex/buyProductList", ListingOf(RandomId()));
    if (reply.code == StatusCode::DEADLINE_EXCEEDED) {
      ++timed_out;
    } else {
      refused = reply;
    }
  }
  ASSERT_TRUE(refused) << "no refusal after " << timed_out << " time-outs";
  ExpectStatus(*refused, StatusCode::UNAVAILABLE, "circuit breaker is open");
  EXPECT_GE(timed_out, 1) << "the breaker opened before anything failed";
}

// That production mode wires shedding in; when it sheds is the shedding
// interceptor's own test.
TEST_F(E2eInterceptorsTest, AnOverloadedServerShedsCallsInProductionMode) {
  const std::string db = std::string(testing::kE2eDatabase) + "_shedding";
  // On one CPU the threshold of 1 per mille is a millisecond of CPU a second,
  // whatever the size of the machine.
  E2eService service(
      {.database = db, .mode = "pro", .extra = "CpuThreshold: 1\nTimeout: 0\n", .one_cpu = true});
  ASSERT_TRUE(service.Started()) << service.child().err();
  E2eSql sql(db);

  // Quick sequential calls teach the shedder that the server carries about
  // one call at a time, and keep its CPU reading above the threshold.
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(service.client().Call("/Corvex/usePersonList", SeatsOf(RandomId())).code,
              StatusCode::OK);
  }
  // One call held by a lock, and every further call is more than that.
  TableLock lock(db, "quorvane_wait_empower");
  PendingCall held(service.target(), "/Corvex/buyProductList", ListingOf(RandomId()));
  ASSERT_TRUE(Eventually([&] { return sql.SessionsWaitingForLock() >= 1; }));

  std::optional<RawReply> shed;
  for (int i = 0; i < 200 && !shed; ++i) {
    const RawReply reply = service.client().Call("/Corvex/usePersonList", SeatsOf(RandomId()));
    if (reply.code != StatusCode::OK) shed = reply;
  }
  lock.Release();
  ASSERT_TRUE(shed) << "nothing was shed";
  ExpectStatus(*shed, StatusCode::UNKNOWN, "service overloaded");
  EXPECT_EQ(held.Wait().code, StatusCode::OK);
}

}  // namespace
}  // namespace corvex
