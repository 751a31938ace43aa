// SIGTERM while calls are in flight: the process ends with status 0 inside
// its stop window, and every seat write it acknowledged is in MySQL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <thread>

#include "entity/names.h"
#include "tests/faults/fault_stores.h"
#include "tests/faults/load.h"
#include "tests/faults/service_process.h"
#include "tests/support/raw_client.h"
#include "tests/support/service_fixture.h"

namespace corvex::faults {
namespace {

TEST(StopUnderLoad, SigtermEndsWithStatusZeroAndKeepsEveryAcknowledgedWrite) {
  if (FaultStores::Use() == nullptr) GTEST_SKIP() << "the fault stores are not running";
  const LoadFixture fixture = LoadFixture::Make(400);
  ServiceProcess service;
  ASSERT_TRUE(service.WaitUntilStarted()) << service.Output();
  // Calls that find the process gone wait for their deadline, which is
  // short here so that the load ends soon after the process.
  LoadDriver load(service.target(), fixture, 12, std::chrono::milliseconds(0),
                  std::chrono::seconds(3));
  ASSERT_TRUE(load.WaitFor(100));

  service.child().Signal(SIGTERM);
  // The forced end comes 5.5 s after the signal; a graceful stop is sooner.
  EXPECT_EQ(service.child().Wait(std::chrono::seconds(8)), 0) << service.Output();
  const std::vector<Answer> answers = load.Stop();

  std::vector<std::string> disallowed;
  for (const Answer& answer : answers) {
    std::string reason = Disallowed(answer, fixture, {.stopping = true});
    if (!reason.empty()) disallowed.push_back(std::move(reason));
  }
  EXPECT_THAT(disallowed, ::testing::IsEmpty());
  EXPECT_THAT(LostWrites(answers, fixture), ::testing::IsEmpty());
  EXPECT_THAT(service.Output(), ::testing::HasSubstr("Got signal SIGTERM, shutting down..."));
  std::cout << "[faults] SIGTERM under load: " << answers.size() << " answers; "
            << Summarize(answers) << std::endl;
}

// The stop's promises: a grant answered just before SIGTERM still gets its
// follow-up (keyword defaults written, cache key deleted), even while the
// cache makes the follow-up wait; a call sent after the signal is refused
// and writes nothing.
TEST(StopUnderLoad, AGrantAnsweredBeforeSigtermGetsItsFollowUpAndLaterCallsAreRefused) {
  const FaultStores* stores = FaultStores::Use();
  if (stores == nullptr) GTEST_SKIP() << "the fault stores are not running";
  const LoadFixture fixture = LoadFixture::Make(0);
  testing::SqlAdmin sql;
  const std::string subscriber =
      sql.Value(
             "SELECT o.user_id FROM dataexport_order o JOIN quorvane_order q ON q.order_id = o.id "
             "WHERE q.wait_empower_id = " +
             std::to_string(fixture.subscription_product))
          .value_or("");
  ASSERT_FALSE(subscriber.empty());
  testing::MongoAdmin mongo;
  mongo.PutMember(subscriber, R"({"s_phone": "13900000000"})");  // no keyword settings yet
  const std::string cached = std::string(entity::cache::kIndexMessagePrefix) + subscriber;
  testing::RedisAdmin redis;
  redis.Set(cached, "stale");

  ServiceProcess service;
  ASSERT_TRUE(service.WaitUntilStarted()) << service.Output();
  testing::RawClient client(service.target());
  stores->Hang("redis");
  const Answer granted = CallOnce(client, Method::kAddUsePerson, fixture.subscription_product,
                                  NewMemberId(), 0, fixture.ent_id);
  ASSERT_EQ(granted.code, grpc::StatusCode::OK) << granted.message;
  service.child().Signal(SIGTERM);

  const int64_t late_member = NewMemberId();
  const Answer late = CallOnce(client, Method::kAddUsePerson, fixture.subscription_product,
                               late_member, 0, fixture.ent_id, std::chrono::seconds(2));
  EXPECT_EQ(late.code, grpc::StatusCode::UNAVAILABLE) << late.message;

  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stores->Resume("redis");
  EXPECT_EQ(service.child().Wait(std::chrono::seconds(8)), 0) << service.Output();
  EXPECT_FALSE(redis.Exists(cached)) << "the follow-up's cache delete never ran";
  EXPECT_TRUE(mongo.Field(subscriber, std::string(entity::field::kVipItems)).present)
      << mongo.Document(subscriber);
  EXPECT_EQ(sql.Value("SELECT COUNT(*) FROM quorvane_power WHERE ent_user_id = " +
                      std::to_string(late_member)),
            "0");
  EXPECT_THAT(service.Output(), ::testing::Not(::testing::HasSubstr("dropped at stop")));
}

}  // namespace
}  // namespace corvex::faults
