// Opening the process-wide store handles: published even when a store cannot
// be reached, on a copy of the configured record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "entity/stores.h"
#include "tests/support/service_fixture.h"

namespace corvex::entity {
namespace {

using ::testing::HasSubstr;

TEST(StoreHandlesTest, TheRelationalHandleIsACopyPublishedEvenWithTheServerDown) {
  corvex::testing::LogCapture log;
  // An address where nothing answers, so opening the store has to cope with a failed connection.
  const corvex::testing::UnusedPort down;
  const MysqlRecord configured{.Address = down.Address(),
                               .UserName = "corvex",
                               .PassWord = "secret",
                               .DBName = "corvex",
                               .MaxOpenConns = 0,
                               .MaxIdleConns = 0};
  ::testing::internal::CaptureStdout();
  InitMysql(configured);
  const std::string out = ::testing::internal::GetCapturedStdout();

  ASSERT_NE(ZvMysql, nullptr);
  EXPECT_EQ(ZvMysql->Address, configured.Address);
  EXPECT_EQ(ZvMysql->DBName, "corvex");
  // The configured limits of 0 are replaced by 30 and 6, but only on the published copy; the
  // caller's record still reads 0 below.
  EXPECT_EQ(ZvMysql->MaxOpenConns, 30);
  EXPECT_EQ(ZvMysql->MaxIdleConns, 6);
  EXPECT_EQ(configured.MaxOpenConns, 0);
  EXPECT_THAT(out, HasSubstr("初始化mysql"));
  EXPECT_FALSE(log.Lines().empty());  // the failed first check
  // A query on a handle whose server is down gives no value, which is how callers tell failure
  // from an empty result.
  EXPECT_FALSE(ZvMysql->Find("quorvane_power", common::Map{{"id", 1}}, "", "", 0, 0).has_value());
}

TEST(StoreHandlesTest, TheDocumentHandleIsPublishedWithoutAClientWhenNoneCanBeMade) {
  corvex::testing::LogCapture log;
  InitMongo(",", "lumo", 3);
  ASSERT_NE(Mgo, nullptr);
  // The handle itself is never null after opening, so callers may dereference it, but its client
  // can be.
  EXPECT_EQ(Mgo->C, nullptr);
  EXPECT_EQ(Mgo->DbName, "lumo");
  EXPECT_EQ(Mgo->Size, 3);
  EXPECT_EQ(log.CountStartingWith("mgo init error:"), 1);
  // With no client the update reports false, so a caller can carry on without checking C first.
  EXPECT_FALSE(Mgo->UpdateById("user", common::Value("64a1f2c3d4e5f60718293a01"),
                               common::Map{{"$set", common::Map{{"a", 1}}}}));
}

}  // namespace
}  // namespace corvex::entity
