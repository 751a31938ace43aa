// The membership grant: member fields, one usage row per effective service
// with its count, bundle and list forms, stops, and cache clearing.
#include <gtest/gtest.h>

#include <string>

#include "entity/stores.h"
#include "lib/common/local_time.h"
#include "service/membership_grant.h"
#include "service/seats.h"
#include "tests/support/service_fixture.h"

namespace corvex::service {
namespace {

using testing::LocalTimeText;
using testing::MakeProduct;
using testing::MongoAdmin;
using testing::NewUserId;
using testing::Product;
using testing::RedisMonitor;
using testing::SqlAdmin;

// Each test places an order with ListOrder or BundleOrder, runs Grant, and then reads the usage
// rows, the member document or the Redis commands to see what the grant did.
class MembershipTest : public testing::ServiceStoreTest {
 protected:
  void SetUp() override {
    testing::ServiceStoreTest::SetUp();
    // A skip in the base SetUp returns from that function only, so without this check the SQL
    // connection would still be opened for a skipped test.
    if (IsSkipped()) return;
    sql_holder_ = std::make_unique<SqlAdmin>();
    testing::EnsureServiceCatalogue(sql());
  }

  // The order of a list-form membership.
  Product ListOrder(const std::string& servers, int months, const std::string& start,
                    const std::string& level = "3") {
    // The level is spliced in without quotes and so reaches the filter as a number. The comboId of
    // 0 together with serversId makes this the list form, and payCycle carries the months.
    return MakeProduct(
        sql(), {.product_type = "大会员",
                .filter = R"({"level": )" + level + R"(, "comboId": 0, "payCycle": )" +
                          std::to_string(months) + R"(, "serversId": ")" + servers + R"("})",
                .start = start,
                .end = kEnd});
  }

  // The order of a bundle of these services.
  Product BundleOrder(const std::string& servers, int months, const std::string& start,
                      const std::string& user_id = "") {
    // The bundle row has to exist before the order, because the order's filter refers to it by
    // this id.
    const int64_t combo = sql().Exec(
        "INSERT INTO bigmember_combo (s_name, s_servers) VALUES "
        "('测试套餐', " +
        sql().Text(servers) + ")");
    return BundleOrderOf(combo, months, start, user_id);
  }

  Product BundleOrderOf(int64_t combo, int months, const std::string& start,
                        const std::string& user_id = "") {
    // The filter uses single quotes here, where ListOrder writes double quotes, so the tests cover
    // both spellings. An empty user_id is passed on as no value, leaving the member to
    // MakeProduct; a given one lets a test plant rows for that member beforehand.
    return MakeProduct(
        sql(), {.product_type = "大会员",
                .filter = "{'level': 5, 'comboId': " + std::to_string(combo) +
                          ", 'payCycle': " + std::to_string(months) + "}",
                .start = start,
                .end = kEnd,
                .user_id = user_id.empty() ? std::nullopt : std::optional<std::string>(user_id)});
  }

  // Takes the seat that triggers the membership grant. Status 1 is expected even in the tests
  // where a row, the bundle lookup or the document store fails, so those failures must be looked
  // for in the stores and the log.
  static void Grant(const Product& product) {
    AddUsePersonReq req;
    req.set_wait_empower_id(product.wait_empower_id);
    req.set_ent_user_id(1);
    req.set_entid(product.ent_id);
    EXPECT_EQ(AddUsePerson(req).data().status(), 1);
  }

  // "s_smainid s_serviceid i_frequency i_status" per row of the member.
  std::vector<std::string> Rows(const std::string& user_id) {
    std::vector<std::string> rows;
    // CONCAT_WS leaves out NULL columns, so a row with a NULL would come back with fewer numbers
    // and fail the comparison. Ordering by id gives the rows in the order of insertion.
    for (const auto& row :
         sql().Query("SELECT CONCAT_WS(' ', s_smainid, s_serviceid, i_frequency, i_status) FROM "
                     "bigmember_service_user WHERE s_userid = '" +
                     user_id + "' ORDER BY id")) {
      rows.push_back(row[0].value_or("NULL"));
    }
    return rows;
  }

  // Plants a row that exists before the grant. The text 'old' in both time columns shows later
  // whether an update reached the row. Main and service id are the same, as for a service without
  // a parent.
  void PutRow(const std::string& user_id, int service, int frequency, int status) {
    sql().Exec(
        "INSERT INTO bigmember_service_user (s_smainid, s_userid, s_serviceid, i_frequency, "
        "l_starttime, l_endtime, i_status) VALUES (" +
        std::to_string(service) + ", '" + user_id + "', " + std::to_string(service) + ", " +
        std::to_string(frequency) + ", 'old', 'old', " + std::to_string(status) + ")");
  }

  // Valid once SetUp has got past its skip check, which is where the holder is filled.
  SqlAdmin& sql() { return *sql_holder_; }

  static inline const std::string kEnd = "2030-12-31 23:59:59";
  std::unique_ptr<SqlAdmin> sql_holder_;
};

std::string Yesterday() { return LocalTimeText(-std::chrono::hours(24)); }
std::string Tomorrow() { return LocalTimeText(std::chrono::hours(24)); }

// Builds the extended JSON text that names the BSON type, so comparing strings checks the stored
// width as well as the value. The spacing must match exactly.
std::string Int32(int64_t value) {
  return R"({ "v" : { "$numberInt" : ")" + std::to_string(value) + R"(" } })";
}
std::string Int64(int64_t value) {
  return R"({ "v" : { "$numberLong" : ")" + std::to_string(value) + R"(" } })";
}

TEST_F(MembershipTest, MemberFieldsWithTheirKinds) {
  MongoAdmin mongo;
  const std::string start = Yesterday();
  const Product product = ListOrder("30", 6, start);
  // The member document is planted before the grant so that there is something to update; it
  // already has a status of 0, which must become the order's level.
  mongo.PutMember(product.user_id, R"({"i_member_status": 0, "s_nickname": "陈静"})");
  Grant(product);
  const std::string& id = product.user_id;
  EXPECT_EQ(mongo.Field(id, "i_member_status").json, Int32(3));
  EXPECT_EQ(mongo.Field(id, "i_member_starttime").json, Int64(common::ParseLocalTime(start)));
  EXPECT_EQ(mongo.Field(id, "i_member_endtime").json, Int64(common::ParseLocalTime(kEnd)));
  EXPECT_EQ(mongo.Field(id, "i_mainaccount").json, Int32(1));
  EXPECT_EQ(mongo.Field(id, "o_member_zv.i_wxpush").json, Int32(1));
  // The value depends on the clock, so only its type is checked.
  EXPECT_EQ(mongo.Field(id, "auto_updatetime").type, BSON_TYPE_INT64);

  // 5000000000 is above 2147483647, the largest 32-bit integer, so this level is stored as a
  // 64-bit one, while the level 3 above stays 32-bit.
  const Product big_level = ListOrder("30", 6, start, "5000000000");
  mongo.PutMember(big_level.user_id, "{}");
  Grant(big_level);
  EXPECT_EQ(mongo.Field(big_level.user_id, "i_member_status").json, Int64(5000000000));
}

TEST_F(MembershipTest, CountsByServiceAndMonths) {
  struct Case {
    const char* name;
    std::string servers;
    int months;
    std::string row;
  };
  // Each row reads main id, service id, count, status. For 15 over 13 months, one year gives 10
  // and the extra month 2, so 12; six single months also give 12. Service 11 gets 5 x 6 = 30, and
  // 30 gets its 5 once. A missing or non-numeric catalogue count still writes a row, with a count
  // of 0.
  const Case cases[] = {
      {"15 for 24 months", "15", 24, "15 15 20 0"},
      {"15 for 13 months", "15", 13, "15 15 12 0"},
      {"15 for 6 months", "15", 6, "15 15 12 0"},
      {"11 for 6 months", "11", 6, "11 11 30 0"},
      {"other service for 6 months", "30", 6, "30 30 5 0"},
      {"no catalogue row", "99", 6, "99 99 0 0"},
      {"counts that are not numbers", "50", 6, "50 50 0 0"},
      {"child of a service not in use keeps its own id", "40", 2, "40 40 6 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string start = Yesterday();
    const Product product = ListOrder(c.servers, c.months, start);
    Grant(product);
    EXPECT_EQ(Rows(product.user_id), std::vector<std::string>{c.row});
    // The SQL comparison of creation and update time gives 1 when they are equal, which adds the
    // last part of the expected text.
    EXPECT_EQ(sql().Value("SELECT CONCAT_WS('|', l_starttime, l_endtime, l_createtime = "
                          "l_updatetime) FROM bigmember_service_user WHERE s_userid = '" +
                          product.user_id + "'"),
              common::FormatLocalTime(common::ParseLocalTime(start)) + "|" + kEnd + "|1");
  }
}

TEST_F(MembershipTest, ChildServicesTakeEffectUnderTheirParentAndAddUp) {
  testing::LogCapture log;
  // Both entries map to service 11 and so share one row: 3 x 2 = 6 is inserted, then 4 x 2 = 8 is
  // added for 14. The main id stays 101, the entry that made the row, and the insert is logged
  // once.
  const Product product = ListOrder("101,102", 2, Yesterday());
  Grant(product);
  // 101 inserts under 11 with its own count (3 x 2); 102 adds 4 x 2.
  EXPECT_EQ(Rows(product.user_id), std::vector<std::string>{"101 11 14 0"});
  EXPECT_EQ(log.CountExact("用户服务表插入成功 " + product.user_id), 1);
}

TEST_F(MembershipTest, BundlesPutTheCountInPlaceForSeventeenAndEighteenAndListsAdd) {
  // The member is made first so that the rows can be planted before the order. In the bundle, 17
  // and 18 drop from 100 to their own 7 and 9, while 15 goes from 100 to 110. In the list form 17
  // adds, 100 + 7 = 107.
  const std::string bundle_member = NewUserId();
  PutRow(bundle_member, 17, 100, 0);
  PutRow(bundle_member, 18, 100, 0);
  PutRow(bundle_member, 15, 100, 0);
  Grant(BundleOrder("17,18,15", 12, Yesterday(), bundle_member));
  EXPECT_EQ(Rows(bundle_member),
            (std::vector<std::string>{"17 17 7 0", "18 18 9 0", "15 15 110 0"}));

  const Product listed = ListOrder("17", 12, Yesterday());
  PutRow(listed.user_id, 17, 100, 0);
  Grant(listed);
  EXPECT_EQ(Rows(listed.user_id), std::vector<std::string>{"17 17 107 0"});
}

TEST_F(MembershipTest, AnUpdateReachesEveryRowOfTheServiceRemovedOnesIncluded) {
  const Product product = ListOrder("11", 1, Tomorrow());
  // The live row makes the lookup succeed, and the update then matches by member and service
  // without looking at the status. The removed row therefore gains 5 as well and comes back with
  // status 1, the status of an order that starts tomorrow.
  PutRow(product.user_id, 11, 10, 0);
  PutRow(product.user_id, 11, 20, -1);
  Grant(product);
  EXPECT_EQ(Rows(product.user_id), (std::vector<std::string>{"11 11 15 1", "11 11 25 1"}));
  EXPECT_EQ(sql().Value("SELECT COUNT(*) FROM bigmember_service_user WHERE s_userid = '" +
                        product.user_id + "' AND l_starttime = 'old'"),
            "0");
}

TEST_F(MembershipTest, StatusOneForAnOrderStartingTomorrowZeroForOneStartedYesterday) {
  const Product later = ListOrder("30", 1, Tomorrow());
  Grant(later);
  EXPECT_EQ(Rows(later.user_id), std::vector<std::string>{"30 30 5 1"});
  const Product started = ListOrder("30", 1, Yesterday());
  Grant(started);
  EXPECT_EQ(Rows(started.user_id), std::vector<std::string>{"30 30 5 0"});
}

TEST_F(MembershipTest, ARemovedRowAloneIsNotFoundAndANewRowIsInserted) {
  const Product product = ListOrder("30", 1, Yesterday());
  // Unlike the test with a live row beside it, a row with status -1 alone does not count as found.
  // It keeps its 50 and its status, and the grant inserts a second row.
  PutRow(product.user_id, 30, 50, -1);
  Grant(product);
  EXPECT_EQ(Rows(product.user_id), (std::vector<std::string>{"30 30 50 -1", "30 30 5 0"}));
}

TEST_F(MembershipTest, TheListFormClearsThirteenKeysAndTheBundleFormNone) {
  // The monitor must be running before the grant, or the deletions would go unseen.
  RedisMonitor monitor;
  const Product listed = ListOrder("11,15", 12, Yesterday());
  Grant(listed);
  // The number of deletions does not grow with the number of services: two entries here, and one
  // in other tests, both give 13. Index 1 and index 7 name the same key, six apart, which is the
  // size of the set from MemberCacheKeys.
  const auto list_deletes = monitor.CollectMentioning(listed.user_id);
  ASSERT_EQ(list_deletes.size(), 13u);
  EXPECT_EQ(list_deletes[0],
            (std::vector<std::string>{"DEL", "bigmember_power_3_userid" + listed.user_id}));
  EXPECT_EQ(list_deletes[1],
            (std::vector<std::string>{"DEL", "bigmember_power_3_" + listed.user_id}));
  EXPECT_EQ(list_deletes[7],
            (std::vector<std::string>{"DEL", "bigmember_power_3_" + listed.user_id}));

  // The same services as a bundle still write their rows, 5 x 12 = 60 for service 11 and one
  // year's 10 for 15, but send no deletion for this member.
  const Product bundled = BundleOrder("11,15", 12, Yesterday());
  Grant(bundled);
  EXPECT_TRUE(monitor.CollectMentioning(bundled.user_id).empty());
  EXPECT_EQ(Rows(bundled.user_id), (std::vector<std::string>{"11 11 60 0", "15 15 10 0"}));
}

TEST_F(MembershipTest, AnEmptyServiceListGrantsServiceZeroAndClearsTheCaches) {
  RedisMonitor monitor;
  // Splitting an empty text gives one empty entry, whose id parses to 0. No count is found for it,
  // so the row is all zeros, and the grant goes on to the cache clearing.
  const Product product = ListOrder("", 6, Yesterday());
  Grant(product);
  EXPECT_EQ(Rows(product.user_id), std::vector<std::string>{"0 0 0 0"});
  EXPECT_EQ(monitor.CollectMentioning(product.user_id).size(), 13u);
}

TEST_F(MembershipTest, AMissingBundleStopsAfterTheMemberFields) {
  MongoAdmin mongo;
  testing::LogCapture log;
  // No bundle has this id. The level 5 in the member document shows that the member fields are
  // written before the bundle is looked up, and the stop leaves them in place.
  const Product product = BundleOrderOf(8'000'000'000'000, 12, Yesterday());
  mongo.PutMember(product.user_id, "{}");
  Grant(product);
  EXPECT_EQ(mongo.Field(product.user_id, "i_member_status").json, Int32(5));
  EXPECT_EQ(log.CountExact("未找到此套餐"), 1);
  EXPECT_TRUE(Rows(product.user_id).empty());
}

TEST_F(MembershipTest, AFailedRowStopsTheGrantAndLeavesEarlierRows) {
  // The second entry's id does not fit the column: its insert fails.
  RedisMonitor monitor;
  testing::LogCapture log;
  // The entries are handled in list order, so 11 is written with its count of 5, the second fails,
  // and 15 is not reached. The earlier row is not rolled back.
  const Product bundled = BundleOrder("11,99999999999999999999,15", 1, Yesterday());
  Grant(bundled);
  EXPECT_EQ(Rows(bundled.user_id), std::vector<std::string>{"11 11 5 0"});
  EXPECT_EQ(log.CountExact("用户服务表插入失败 " + bundled.user_id), 1);

  const Product listed = ListOrder("30,99999999999999999999,15", 1, Yesterday());
  Grant(listed);
  EXPECT_EQ(Rows(listed.user_id), std::vector<std::string>{"30 30 5 0"});
  // The list form logs its failure without the member id. The bundle's message above ends in the
  // id, so it is not an exact match and the count stays at 1.
  EXPECT_EQ(log.CountExact("用户服务表插入失败"), 1);
  // The stop skips the list form's cache clearing.
  EXPECT_TRUE(monitor.CollectMentioning(listed.user_id).empty());
}

TEST_F(MembershipTest, WithTheDocumentStoreDownTheRowsAreStillWritten) {
  RedisMonitor monitor;
  testing::LogCapture log;
  const Product product = ListOrder("11", 2, Yesterday());
  // The document store handle is a global; the real one is put back straight after the grant so
  // that nothing else runs on the unusable one.
  const auto real = entity::Mgo;
  entity::InitMongo(",", "lumo", 2);  // no client can be made from this address list
  Grant(product);
  entity::Mgo = real;
  EXPECT_EQ(log.CountExact("大会员创建订单user表大会员状态更新失败"), 1);
  EXPECT_EQ(Rows(product.user_id), std::vector<std::string>{"11 11 10 0"});
  EXPECT_EQ(monitor.CollectMentioning(product.user_id).size(), 13u);
}

TEST_F(MembershipTest, TimesThatDoNotParseAreWrittenAsTheZeroTime) {
  MongoAdmin mongo;
  // Month 13 makes the start unreadable and the end is missing altogether. Both become 0001-01-01
  // 00:00:00, which is -62135596800 in Unix seconds. That start lies in the past, so the row gets
  // status 0.
  const Product product =
      MakeProduct(sql(), {.product_type = "大会员",
                          .filter = R"({"level": 2, "serversId": "30", "payCycle": 1})",
                          .start = "2025-13-01 00:00:00",
                          .end = std::nullopt});
  mongo.PutMember(product.user_id, "{}");
  Grant(product);
  EXPECT_EQ(mongo.Field(product.user_id, "i_member_starttime").json, Int64(-62135596800));
  EXPECT_EQ(mongo.Field(product.user_id, "i_member_endtime").json, Int64(-62135596800));
  EXPECT_EQ(sql().Value("SELECT CONCAT_WS('|', l_starttime, l_endtime, i_status) FROM "
                        "bigmember_service_user WHERE s_userid = '" +
                        product.user_id + "'"),
            "0001-01-01 00:00:00|0001-01-01 00:00:00|0");
}

TEST_F(MembershipTest, ParentMapHoldsServicesInUseWithAParent) {
  // A parent of 0 is kept in the map, while a NULL parent leaves the service out.
  // EffectiveServiceId treats the two alike: the service keeps its own id.
  const ParentMap parents = GetServerPid();
  EXPECT_EQ(parents.at(101), 11);
  EXPECT_EQ(parents.at(102), 11);
  EXPECT_EQ(parents.at(15), 0);
  EXPECT_EQ(parents.count(11), 0u);  // NULL parent
  EXPECT_EQ(parents.count(40), 0u);  // not in use
}

}  // namespace
}  // namespace corvex::service
