// The service under load while its stores fail: each store stopped and
// restarted, a table locked past the call time-out, MongoDB and Redis hung
// (the document token queue and the cache pool stay taken until they
// answer again).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/faults/fault_case.h"
#include "tests/faults/fault_stores.h"
#include "tests/support/service_fixture.h"

namespace corvex::faults {
namespace {

class StoreFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stores_ = FaultStores::Use();
    if (stores_ == nullptr) GTEST_SKIP() << "the fault stores are not running (fault_stores.sh up)";
  }

  const FaultStores* stores_ = nullptr;
};

struct Outage {
  const char* store;
  // Whether answers show the outage; cache deletes that fail show only in
  // the log, as `logged` (nullptr: nothing to look for).
  bool visible;
  const char* logged;
};

void PrintTo(const Outage& outage, std::ostream* out) { *out << outage.store; }

class StoreOutageTest : public StoreFaultTest, public ::testing::WithParamInterface<Outage> {};

TEST_P(StoreOutageTest, ServesThroughTheOutageAndRecoversWhenTheStoreIsBack) {
  const Outage outage = GetParam();
  FaultCase c;
  c.WarmUp();
  stores_->Stop(outage.store);
  EXPECT_TRUE(c.load().WaitFor(80, outage.visible ? 10 : 0)) << "the outage did not show";
  stores_->Start(outage.store);
  c.StoreIsBack();
  c.load().WaitFor(40);
  c.Finish(std::string(outage.store) + " stopped and restarted",
           {.failures_visible = outage.visible});
  if (outage.logged != nullptr) {
    EXPECT_THAT(c.service().Output(), ::testing::HasSubstr(outage.logged));
  }
}

INSTANTIATE_TEST_SUITE_P(EachStore, StoreOutageTest,
                         ::testing::Values(Outage{"mysql", true, nullptr},
                                           Outage{"mongo", true, nullptr},
                                           Outage{"redis", false, "redisutil-DELError"}),
                         [](const auto& info) { return std::string(info.param.store); });

TEST_F(StoreFaultTest, ATableLockPastTheTimeOutDelaysWritesButLosesNone) {
  FaultCase c;
  c.WarmUp();
  {
    testing::SqlAdmin lock;
    lock.Exec("LOCK TABLES quorvane_power WRITE");
    // Held until several calls have answered DEADLINE_EXCEEDED, which each
    // took the whole time-out.
    EXPECT_TRUE(c.load().WaitFor(0, 8)) << "no call timed out behind the lock";
    lock.Exec("UNLOCK TABLES");
  }
  c.StoreIsBack();
  c.load().WaitFor(40);
  c.Finish("quorvane_power locked", {.timed_out_writes_land = true});
}

TEST_F(StoreFaultTest, AHungDocumentStoreExhaustsTheTokenQueueUntilItAnswers) {
  FaultCase c({.mongo_size = 2});
  c.WarmUp();
  stores_->Hang("mongo");
  EXPECT_TRUE(c.load().WaitFor(0, 8)) << "no call timed out while MongoDB hung";
  const auto metrics = c.service().Metrics();
  EXPECT_EQ(metrics.at(R"(store_mongo_operations{state="running"})"), 2);
  EXPECT_GT(metrics.at(R"(store_mongo_operations{state="waiting"})"), 0);
  stores_->Resume("mongo");
  c.StoreIsBack();
  c.load().WaitFor(40);
  c.Finish("mongo hung with Size 2", {.timed_out_writes_land = true});
}

TEST_F(StoreFaultTest, AHungCacheServerHoldsItsConnectionsUntilItAnswers) {
  FaultCase c;
  c.WarmUp();
  stores_->Hang("redis");
  EXPECT_TRUE(c.load().WaitFor(0, 8)) << "no call timed out while Redis hung";
  const auto metrics = c.service().Metrics();
  const double borrowed = metrics.at(R"(store_redis_connections{pool="newother",state="active"})") -
                          metrics.at(R"(store_redis_connections{pool="newother",state="idle"})");
  EXPECT_GT(borrowed, 0);
  stores_->Resume("redis");
  c.StoreIsBack();
  c.load().WaitFor(40);
  c.Finish("redis hung", {.timed_out_writes_land = true});
}

}  // namespace
}  // namespace corvex::faults
