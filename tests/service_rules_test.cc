// The rules of the entitlement operations that need no store: cache keys,
// service lists, usage counts, and the values of the statements and document
// updates with their kinds.
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "lib/common/value.h"
#include "service/cache_keys.h"
#include "service/grant_documents.h"
#include "service/membership_rules.h"

namespace corvex::service {
namespace {

using common::Int64;
using common::Kind;
using common::Value;

// The day is passed in rather than read from the clock, so the expected keys are fixed. Of the
// six, the last one alone depends on the day, which is why the cases spell it out and the other
// five are built from the user id.
TEST(MemberCacheKeysTest, SixKeysInDeletionOrderWithTheDayWithoutLeadingZeros) {
  struct Case {
    const char* name;
    std::string user_id;
    int day;
    std::string user_power_key;
  };
  const Case cases[] = {
      {"first of month", "64a1f2c3d4e5f60718293a01", 1,
       "zv_userpowerredis_10000_1_64a1f2c3d4e5f60718293a01"},
      {"fifth", "64a1f2c3d4e5f60718293a01", 5,
       "zv_userpowerredis_10000_5_64a1f2c3d4e5f60718293a01"},
      {"twenty-fifth", "64a1f2c3d4e5f60718293a01", 25,
       "zv_userpowerredis_10000_25_64a1f2c3d4e5f60718293a01"},
      {"empty id", "", 31, "zv_userpowerredis_10000_31_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The keys are compared by index because callers delete them in this order, not as a set.
    const auto keys = MemberCacheKeys(c.user_id, c.day);
    EXPECT_EQ(keys[0], "bigmember_power_3_" + c.user_id);
    EXPECT_EQ(keys[1], "baseinfo_" + c.user_id);
    EXPECT_EQ(keys[2], "zv_workdesktopmenu_10000_PC_" + c.user_id);
    EXPECT_EQ(keys[3], "zv_workdesktopmenu_10000_WX_" + c.user_id);
    EXPECT_EQ(keys[4], "zv_workdesktopmenu_10000_APP_" + c.user_id);
    EXPECT_EQ(keys[5], c.user_power_key);
  }
  // This key has no underscore between userid and the id, so it differs from the first member key,
  // which ends in an underscore before the id.
  EXPECT_EQ(PowerUserIdKey("abc"), "bigmember_power_3_useridabc");
  EXPECT_EQ(IndexMessageKey("abc"), "pl_indexMessage_abc");
}

// A list with n commas gives n + 1 entries, so two bare commas give three empty ones and an empty
// list gives one. That single empty entry is what makes an empty service list grant service 0.
TEST(ServiceListTest, SplitsAtEveryCommaWithoutTrimming) {
  struct Case {
    std::string list;
    std::vector<std::string_view> entries;
  };
  const Case cases[] = {
      {"11,15,101", {"11", "15", "101"}}, {"", {""}},           {"11,", {"11", ""}},
      {" 11, 15", {" 11", " 15"}},        {",,", {"", "", ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SplitServiceList(c.list), c.entries) << "list '" << c.list << "'";
  }
}

// The whole entry must be a number with an optional sign. A space on either side, letters or a
// fraction make it 0, so the untrimmed entry " 11" from a list with blanks means service 0, not
// 11. A number too large for 64 bits becomes the largest int64_t instead of 0.
TEST(ServiceListTest, ListedIdIsAWholeDecimalNumberElseZero) {
  struct Case {
    std::string entry;
    int64_t id;
  };
  const Case cases[] = {
      {"101", 101}, {"+7", 7},  {"-3", -3},
      {"", 0},      {" 11", 0}, {"11 ", 0},
      {"abc", 0},   {"1.5", 0}, {"99999999999999999999", std::numeric_limits<int64_t>::max()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ListedServiceId(c.entry), c.id) << "entry '" << c.entry << "'";
  }
}

TEST(ServiceListTest, ChildServicesTakeEffectUnderANonZeroParent) {
  // The map covers three states: a real parent, a parent of 0, and no entry at all, as for 30. The
  // last two leave the id unchanged.
  const ParentMap parents{{101, 11}, {102, 11}, {15, 0}};
  EXPECT_EQ(EffectiveServiceId(101, parents), 11);
  EXPECT_EQ(EffectiveServiceId(102, parents), 11);
  EXPECT_EQ(EffectiveServiceId(15, parents), 15);
  EXPECT_EQ(EffectiveServiceId(30, parents), 30);
}

TEST(GrantedCountTest, ByEffectiveServiceAndMonths) {
  // These counts go with the service 15 cases, which split the months into whole years and a rest:
  // 24 gives 2 x 10 = 20, and 13 gives 1 x 10 + 1 x 2 = 12. Six months hold no whole year and give
  // 6 x 2 = 12.
  const ServiceCounts counts{.per_month = 2, .per_year = 10};
  // With 5 a month, service 11 gets 5 for each month, so 6 months give 30 and 0 months give 0. The
  // other services get the 5 once, whatever the months.
  const ServiceCounts monthly_five{.per_month = 5, .per_year = 60};
  struct Case {
    const char* name;
    int64_t effective_id;
    int64_t months;
    // No value stands for a service without a catalogue row, which grants 0.
    std::optional<ServiceCounts> counts;
    int64_t granted;
  };
  const Case cases[] = {
      {"15 for 24 months: two years", 15, 24, counts, 20},
      {"15 for 13 months: a year and a month", 15, 13, counts, 12},
      {"15 for 12 months: one year", 15, 12, counts, 10},
      {"15 for 6 months: monthly", 15, 6, counts, 12},
      {"11 for 6 months: monthly", 11, 6, monthly_five, 30},
      {"11 for 24 months: still monthly", 11, 24, monthly_five, 120},
      {"other service: monthly count once", 30, 6, monthly_five, 5},
      {"other service for 24 months", 17, 24, monthly_five, 5},
      {"no catalogue row", 15, 24, std::nullopt, 0},
      {"no months", 11, 0, monthly_five, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GrantedCount(c.effective_id, c.months, c.counts), c.granted) << c.name;
  }
}

TEST(GrantedCountTest, WrapsInsteadOfOverflowing) {
  // Twice the largest int64_t is 2^64 - 2, and its low 64 bits read as a signed number are -2.
  // Plain signed multiplication would be undefined behaviour here, so the product has to be formed
  // in a way that wraps.
  const ServiceCounts huge{.per_month = std::numeric_limits<int64_t>::max(), .per_year = 1};
  EXPECT_EQ(GrantedCount(11, 2, huge), -2);
}

// The first argument says whether the order is a bundle, the second is the service id. Both
// conditions must hold; where the answer is false, the grant adds its count to the one already in
// the row.
TEST(PutInPlaceTest, OnlyBundlesOnSeventeenAndEighteen) {
  EXPECT_TRUE(PutsCountInPlace(true, 17));
  EXPECT_TRUE(PutsCountInPlace(true, 18));
  EXPECT_FALSE(PutsCountInPlace(true, 15));
  EXPECT_FALSE(PutsCountInPlace(false, 17));
  EXPECT_FALSE(PutsCountInPlace(false, 18));
}

// The listed id 101 and the effective id 11 differ on purpose, so a statement that mixes them up
// fails the tests below. The start and end texts differ for the same reason.
ServiceRowGrant SampleGrant() {
  return ServiceRowGrant{
      .listed_id = 101,
      .effective_id = 11,
      .user_id = "64a1f2c3d4e5f60718293a04",
      .count = 12,
      .start_text = "2025-04-01 00:00:00",
      .end_text = "2027-03-31 23:59:59",
      .status = 1,
  };
}

TEST(ServiceRowTest, UpdateBindsTextsThenTheEffectiveIdAsIntegerThenTheUser) {
  // The order of the values must follow the placeholders of the update statement. Count and status
  // are bound as text, the service id as an integer. The listed id 101 is not among the values, so
  // an update leaves the main id of the row as it was inserted.
  const std::vector<Value> args = ServiceRowUpdateArgs(SampleGrant(), "2025-04-02 10:00:00");
  const std::vector<Value> expected = {Value("12"),
                                       Value("2025-04-02 10:00:00"),
                                       Value("2025-04-01 00:00:00"),
                                       Value("2027-03-31 23:59:59"),
                                       Value("1"),
                                       Value(11),
                                       Value("64a1f2c3d4e5f60718293a04")};
  EXPECT_EQ(args, expected);
  // Index 5 is the effective service id; its kind is pinned separately from its value.
  EXPECT_EQ(args[5].kind(), Kind::kInt);
}

TEST(ServiceRowTest, InsertHoldsIntegersForIdsCountAndStatus) {
  // The one time passed in fills both l_createtime and l_updatetime, so a new row has them equal.
  // Here the listed id goes to s_smainid and the effective one to s_serviceid.
  const common::Map row = ServiceRowInsert(SampleGrant(), "2025-04-02 10:00:00");
  const common::Map expected = {
      {"s_smainid", 101},
      {"s_userid", "64a1f2c3d4e5f60718293a04"},
      {"s_serviceid", 11},
      {"i_frequency", 12},
      {"l_starttime", "2025-04-01 00:00:00"},
      {"l_endtime", "2027-03-31 23:59:59"},
      {"i_status", 1},
      {"l_createtime", "2025-04-02 10:00:00"},
      {"l_updatetime", "2025-04-02 10:00:00"},
  };
  EXPECT_EQ(row, expected);
  // Count and status are integers in the insert although the update binds them as text, so the two
  // statements can't share one list of values.
  for (const char* integer : {"s_smainid", "s_serviceid", "i_frequency", "i_status"}) {
    EXPECT_EQ(row.at(integer).kind(), Kind::kInt) << integer;
  }
}

TEST(GrantDocumentTest, MemberFieldsKeepTimesSixtyFourBit) {
  // The times would fit in 32 bits, yet they must be 64-bit in the document, so that the stored
  // type does not depend on the date. The small level 3 stays a plain integer.
  const common::Map fields = MemberFields(3, 1743436800, 1806422399);
  const common::Map expected = {
      {"i_member_status", 3},
      {"i_member_starttime", Int64{1743436800}},
      {"i_member_endtime", Int64{1806422399}},
      {"i_mainaccount", 1},
      {"o_member_zv.i_wxpush", 1},
  };
  EXPECT_EQ(fields, expected);
  EXPECT_EQ(fields.at("i_member_status").kind(), Kind::kInt);
  EXPECT_EQ(fields.at("i_member_starttime").kind(), Kind::kInt64);
}

TEST(GrantDocumentTest, SubscriptionFieldsByTrial) {
  // The area is a shared map, and the same pointer is expected in the result for both values of
  // trial.
  auto area = std::make_shared<common::Map>(common::Map{{"浙江", common::List{Value("杭州市")}}});
  // NewCitys has no value and must appear in the document as a null under its key, not be left
  // out.
  const entity::SubvipBuySet buy_set{
      .Upgrade = 1, .AreaCount = 2, .NewCitys = std::nullopt, .BuyerclassCount = 3};
  // Maps are equal with their entries in the same order only, as the stored
  // documents are.
  static constexpr std::array<std::string_view, 4> kRecordOrder = {"upgrade", "areacount",
                                                                   "newcitys", "buyerclasscount"};
  const common::Map buy_set_in_record_order(
      {{"upgrade", 1}, {"areacount", 2}, {"newcitys", Value()}, {"buyerclasscount", 3}},
      common::KeyOrder(kRecordOrder));
  // The flag changes one field: i_vip_status is -2 when it is set and 2 when not. The field
  // i_trial is -1 in both cases and does not follow the flag.
  for (const bool trial : {true, false}) {
    SCOPED_TRACE(trial ? "starts later" : "started");
    // The start is the zero time, which an order with an unreadable start is given; it does not
    // fit in 32 bits and must pass through unchanged as a 64-bit value.
    const common::Map fields = SubscriptionFields(area, buy_set, -62135596800, 1806422399, trial);
    const common::Map expected = {
        {"o_vipzv.i_trial", -1},
        {"o_vipzv.o_area", area},
        {"o_vipzv.o_buyset", buy_set_in_record_order},
        {"l_vip_starttime", Int64{-62135596800}},
        {"l_vip_endtime", Int64{1806422399}},
        {"i_vip_status", trial ? -2 : 2},
        {"i_vip_expire_tip", 0},
        {"o_vipzv.a_buyerclass", common::List{}},
    };
    EXPECT_EQ(fields, expected);
  }
}

TEST(GrantDocumentTest, KeywordDefaults) {
  // The argument ends up in l_modifydate as a 64-bit integer and affects no other field. The
  // project match is the one switch that starts at 0, and the two lists start empty rather than
  // absent.
  const common::Map expected = {
      {"o_vipzv.i_matchway", 1},
      {"o_vipzv.i_ratemode", 1},
      {"o_vipzv.i_wxpush", 1},
      {"o_vipzv.i_apppush", 1},
      {"o_vipzv.i_projectmatch", 0},
      {"o_vipzv.a_infotype", common::List{}},
      {"o_vipzv.a_items", common::List{}},
      {"o_vipzv.l_modifydate", Int64{1700000000}},
  };
  EXPECT_EQ(KeywordDefaults(1700000000), expected);
  // Wrapping the fields in $set makes MongoDB change just the named fields; without it the map
  // would not be a field update and the rest of the member document would be at risk.
  EXPECT_EQ(SetUpdate(common::Map{{"a", 1}}), Value(common::Map{{"$set", common::Map{{"a", 1}}}}));
}

}  // namespace
}  // namespace corvex::service
