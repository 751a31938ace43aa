// The subscription grant: the member document it writes (with the BSON kind
// of every field), the keyword reset and the cache clearing of its follow-up.
#include <gtest/gtest.h>

#include <string>

#include "entity/stores.h"
#include "lib/common/local_time.h"
#include "service/cache_keys.h"
#include "service/seats.h"
#include "tests/support/service_fixture.h"

namespace corvex::service {
namespace {

using testing::LocalTimeText;
using testing::MakeProduct;
using testing::MongoAdmin;
using testing::OrderSetup;
using testing::Product;
using testing::RedisMonitor;
using testing::SqlAdmin;

class SubscriptionTest : public testing::ServiceStoreTest {
 protected:
  // Assigns a seat of the product and waits for the grant's follow-up.
  static AddUsePersonResp Grant(const Product& product) {
    AddUsePersonReq req;
    req.set_wait_empower_id(product.wait_empower_id);
    req.set_ent_user_id(1);
    req.set_entid(product.ent_id);
    AddUsePersonResp resp = AddUsePerson(req);
    // The keyword reset and the DEL commands may still be under way when the call returns; reading
    // earlier would make the checks depend on timing.
    testing::WaitForFollowUps();
    return resp;
  }
};

// Builds the exact text that Field gives for a 32-bit value, blanks included: Int32(2) is { "v" :
// { "$numberInt" : "2" } }. Comparing text checks value and kind at once, so a 64-bit 2 does not
// pass.
std::string Int32(int value) {
  return R"({ "v" : { "$numberInt" : ")" + std::to_string(value) + R"(" } })";
}
std::string Int64(int64_t value) {
  return R"({ "v" : { "$numberLong" : ")" + std::to_string(value) + R"(" } })";
}
// The two blanks between the brackets belong to the compared text. An empty list and null give
// different texts, and the tests rely on that difference.
const std::string kEmptyArray = R"({ "v" : [  ] })";
const std::string kEmptyDocument = R"({ "v" : {  } })";
const std::string kNull = R"({ "v" : null })";

// Holds both buyset and newBuyset with different upgrade values, 9 and 1. The stored purchase set
// shows 1, so a grant that read the older key would be caught. The number inside area is there to
// show which kind it is stored as.
const char* const kFullFilter =
    R"({"area": {"浙江": ["杭州市"], "n": 2}, "industry": ["建筑"], "cyclecount": 1,
        "buyset": {"upgrade": 9}, "ordertype": 1, "remark": "年度订阅",
        "newBuyset": {"upgrade": 1, "areacount": 2, "newcitys": [330100, 330200],
                      "buyerclasscount": 3}})";

TEST_F(SubscriptionTest, GrantWritesEveryFieldWithItsKindAndClearsTheCache) {
  SqlAdmin sql;
  MongoAdmin mongo;
  // An hour in the past, so that the order has begun and the status becomes 2.
  const std::string start = LocalTimeText(-std::chrono::hours(1));
  const std::string end = LocalTimeText(std::chrono::hours(24 * 365));
  const Product product = MakeProduct(
      sql, {.product_type = "VIP订阅", .filter = kFullFilter, .start = start, .end = end});
  // Starts with a status the grant must overwrite and a nickname it must leave alone.
  mongo.PutMember(product.user_id, R"({"s_nickname": "张伟", "i_vip_status": 0})");
  RedisMonitor monitor;

  const AddUsePersonResp resp = Grant(product);

  EXPECT_EQ(resp.data().status(), 1);
  const std::string& id = product.user_id;
  EXPECT_EQ(mongo.Field(id, "o_vipzv.i_trial").json, Int32(-1));
  // The area is stored as a free-form object: its number 2 turns into a double, and its keys come
  // out sorted, with "n" ahead of "浙江" although the filter lists them the other way round.
  EXPECT_EQ(mongo.Field(id, "o_vipzv.o_area").json,
            R"({ "v" : { "n" : { "$numberDouble" : "2.0" }, "浙江" : [ "杭州市" ] } })");
  // The purchase set whole: its fields in the record's order, as the
  // platform's other writers store it.
  EXPECT_EQ(mongo.Field(id, "o_vipzv.o_buyset").json,
            R"({ "v" : { "upgrade" : { "$numberInt" : "1" }, "areacount" : { "$numberInt" : )"
            R"("2" }, "newcitys" : [ { "$numberInt" : "330100" }, { "$numberInt" : "330200" } )"
            R"(], "buyerclasscount" : { "$numberInt" : "3" } } })");
  EXPECT_EQ(mongo.Field(id, "l_vip_starttime").json, Int64(common::ParseLocalTime(start)));
  EXPECT_EQ(mongo.Field(id, "l_vip_endtime").json, Int64(common::ParseLocalTime(end)));
  EXPECT_EQ(mongo.Field(id, "i_vip_status").json, Int32(2));
  EXPECT_EQ(mongo.Field(id, "i_vip_expire_tip").json, Int32(0));
  EXPECT_EQ(mongo.Field(id, "o_vipzv.a_buyerclass").json, kEmptyArray);
  // Taken from the clock during the grant, so only the kind can be compared.
  EXPECT_EQ(mongo.Field(id, "auto_updatetime").type, BSON_TYPE_INT64);
  EXPECT_EQ(mongo.Field(id, "s_nickname").json, R"({ "v" : "张伟" })");
  // No keyword settings before: the defaults.
  for (const char* one : {"i_matchway", "i_ratemode", "i_wxpush", "i_apppush"}) {
    EXPECT_EQ(mongo.Field(id, std::string("o_vipzv.") + one).json, Int32(1)) << one;
  }
  EXPECT_EQ(mongo.Field(id, "o_vipzv.i_projectmatch").json, Int32(0));
  EXPECT_EQ(mongo.Field(id, "o_vipzv.a_infotype").json, kEmptyArray);
  EXPECT_EQ(mongo.Field(id, "o_vipzv.a_items").json, kEmptyArray);
  EXPECT_EQ(mongo.Field(id, "o_vipzv.l_modifydate").type, BSON_TYPE_INT64);

  const auto deletes = monitor.CollectMentioning(id);
  // Seven is one index message key, five member keys and one power key, in this order. It has to
  // be an ASSERT because the lines below index into the list.
  ASSERT_EQ(deletes.size(), 7u);
  EXPECT_EQ(deletes[0], (std::vector<std::string>{"DEL", IndexMessageKey(id)}));
  const auto keys = MemberCacheKeys(id, common::DayOfMonthNow());
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(deletes[i + 1], (std::vector<std::string>{"DEL", keys[i]}));
  }
  // Element 0 is DEL and element 1 the key. Finding the prefix at position 0 means that the key
  // starts with it.
  EXPECT_EQ(deletes[6][1].rfind("zv_userpowerredis_10000_", 0), 0u);
}

// Only a start that lies ahead gives -2. One that is past, empty, NULL or unreadable gives 2,
// because an unreadable time is stored as -62135596800, far before now. The end time is "bad"
// throughout and does not change the status.
TEST_F(SubscriptionTest, StatusAndStartTimeByTheOrdersStart) {
  struct Case {
    const char* name;
    std::optional<std::string> start;
    int status;
    // An empty start_unix means that the expected value is computed from start; an empty start, in
    // contrast, is a NULL in the order row.
    std::optional<int64_t> start_unix;  // the parsed start when not given
  };
  const std::string ahead = LocalTimeText(std::chrono::hours(1));
  const std::string past = LocalTimeText(-std::chrono::hours(24));
  const Case cases[] = {
      {"starts in an hour", ahead, -2, std::nullopt},
      {"started yesterday", past, 2, std::nullopt},
      {"does not parse", "2025/01/01 00:00:00", 2, -62135596800},
      {"empty", "", 2, -62135596800},
      {"NULL", std::nullopt, 2, -62135596800},
  };
  SqlAdmin sql;
  MongoAdmin mongo;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Uses the other subscription type name, so this test also shows that it leads to the same
    // grant.
    const Product product = MakeProduct(
        sql, {.product_type = "超级订阅", .filter = kFullFilter, .start = c.start, .end = "bad"});
    mongo.PutMember(product.user_id, "{}");
    Grant(product);
    EXPECT_EQ(mongo.Field(product.user_id, "i_vip_status").json, Int32(c.status));
    EXPECT_EQ(mongo.Field(product.user_id, "l_vip_starttime").json,
              Int64(c.start_unix.value_or(common::ParseLocalTime(c.start.value_or("")))));
    EXPECT_EQ(mongo.Field(product.user_id, "l_vip_endtime").json, Int64(-62135596800));
  }
}

// What counts is whether a_items is a list, even an empty one. Null, a string or a missing
// settings object all lead to the defaults.
TEST_F(SubscriptionTest, KeywordSettingsAreResetOnlyWithoutAnItemsList) {
  struct Case {
    const char* name;
    std::string member;
    bool reset;
  };
  const Case cases[] = {
      {"items listed", R"({"o_vipzv": {"a_items": [{"s_item": "智慧城市"}], "i_matchway": 5}})",
       false},
      {"empty items list", R"({"o_vipzv": {"a_items": [], "i_matchway": 5}})", false},
      {"items null", R"({"o_vipzv": {"a_items": null, "i_matchway": 5}})", true},
      {"items not a list", R"({"o_vipzv": {"a_items": "x", "i_matchway": 5}})", true},
      {"no settings object", R"({"s_nickname": "李娜"})", true},
  };
  SqlAdmin sql;
  MongoAdmin mongo;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Product product = MakeProduct(sql, {.product_type = "VIP订阅",
                                              .filter = kFullFilter,
                                              .start = LocalTimeText(-std::chrono::hours(1))});
    mongo.PutMember(product.user_id, c.member);
    Grant(product);
    // The documents hold 5 where the default is 1, so a kept value and a reset one cannot be
    // confused.
    EXPECT_EQ(mongo.Field(product.user_id, "o_vipzv.i_matchway").json, Int32(c.reset ? 1 : 5));
    // None of the documents starts with this field, so its presence alone shows that the reset
    // ran.
    EXPECT_EQ(mongo.Field(product.user_id, "o_vipzv.l_modifydate").present, c.reset);
    // The grant's own fields are written either way.
    EXPECT_EQ(mongo.Field(product.user_id, "o_vipzv.i_trial").json, Int32(-1));
  }
}

// No filter stops the grant: missing keys, broken JSON, NULL and values of the wrong kind all fall
// back to an empty area and a zero purchase set, and the status still becomes 2.
TEST_F(SubscriptionTest, AFilterWithoutAreaOrPurchaseSetStillGrantsWithEmptySettings) {
  struct Case {
    const char* name;
    std::optional<std::string> filter;
    std::string area;
  };
  const Case cases[] = {
      {"neither", R"({"remark": "无地区"})", kEmptyDocument},
      {"area only", R"({"area": {"全国": []}})", R"({ "v" : { "全国" : [  ] } })"},
      {"not JSON", "{broken", kEmptyDocument},
      {"NULL filter", std::nullopt, kEmptyDocument},
      {"area of the wrong kind", R"({"area": "浙江", "newBuyset": 7})", kEmptyDocument},
  };
  SqlAdmin sql;
  MongoAdmin mongo;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Product product = MakeProduct(sql, {.product_type = "VIP订阅",
                                              .filter = c.filter,
                                              .start = LocalTimeText(-std::chrono::hours(1))});
    mongo.PutMember(product.user_id, "{}");
    Grant(product);
    EXPECT_EQ(mongo.Field(product.user_id, "o_vipzv.o_area").json, c.area);
    // The set is written whole even when nothing was given. A newcitys that was not supplied is
    // null, whereas a supplied empty list stays a list, as the next test checks.
    EXPECT_EQ(mongo.Field(product.user_id, "o_vipzv.o_buyset").json,
              R"({ "v" : { "upgrade" : { "$numberInt" : "0" }, "areacount" : { "$numberInt" : )"
              R"("0" }, "newcitys" : null, "buyerclasscount" : { "$numberInt" : "0" } } })");
    EXPECT_EQ(mongo.Field(product.user_id, "i_vip_status").json, Int32(2));
  }
}

// Letter case is ignored at both levels, for the outer keys and for those inside the purchase set;
// the stored names are the usual ones.
TEST_F(SubscriptionTest, FilterKeysInOtherLetterCaseFillTheSameFields) {
  SqlAdmin sql;
  MongoAdmin mongo;
  const Product product = MakeProduct(
      sql, {.product_type = "VIP订阅",
            .filter = R"({"AREA": {"上海": []}, "NewBuySet": {"AreaCount": 4, "NEWCITYS": []}})",
            .start = LocalTimeText(-std::chrono::hours(1))});
  mongo.PutMember(product.user_id, "{}");
  Grant(product);
  EXPECT_EQ(mongo.Field(product.user_id, "o_vipzv.o_area").json, R"({ "v" : { "上海" : [  ] } })");
  EXPECT_EQ(mongo.Field(product.user_id, "o_vipzv.o_buyset.areacount").json, Int32(4));
  EXPECT_EQ(mongo.Field(product.user_id, "o_vipzv.o_buyset.newcitys").json, kEmptyArray);
}

TEST_F(SubscriptionTest, AMemberWithoutADocumentStillHasTheCacheCleared) {
  SqlAdmin sql;
  MongoAdmin mongo;
  const Product product = MakeProduct(sql, {.product_type = "VIP订阅", .filter = kFullFilter});
  RedisMonitor monitor;
  EXPECT_EQ(Grant(product).data().status(), 1);
  // The empty text means no document: the grant updates an existing member and does not create
  // one.
  EXPECT_EQ(mongo.Document(product.user_id), "");
  EXPECT_EQ(monitor.CollectMentioning(product.user_id).size(), 7u);
}

TEST_F(SubscriptionTest, WithTheDocumentStoreDownTheSeatStaysAndTheCacheIsCleared) {
  SqlAdmin sql;
  MongoAdmin mongo;
  const Product product = MakeProduct(sql, {.product_type = "VIP订阅", .filter = kFullFilter});
  mongo.PutMember(product.user_id, R"({"i_vip_status": 0})");
  RedisMonitor monitor;
  testing::LogCapture log;
  const auto real = entity::Mgo;
  entity::InitMongo(",", "lumo", 2);  // no client can be made from this address list
  // Grant returns only after the follow-up has finished, so the real handle is not put back while
  // the follow-up still runs.
  const AddUsePersonResp resp = Grant(product);
  entity::Mgo = real;

  EXPECT_EQ(resp.data().status(), 1);
  EXPECT_EQ(sql.Value("SELECT status FROM quorvane_power WHERE wait_empower_id = " +
                      std::to_string(product.wait_empower_id)),
            "1");
  // Still the value put in above, so the grant's write did not reach the document.
  EXPECT_EQ(mongo.Field(product.user_id, "i_vip_status").json, Int32(0));
  EXPECT_EQ(monitor.CollectMentioning(product.user_id).size(), 7u);
}

}  // namespace
}  // namespace corvex::service
