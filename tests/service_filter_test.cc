// Decoding a subscription order's filter into VipSimpleMsg, and the purchase
// set as it is stored.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "entity/product_type.h"
#include "entity/vip_simple_msg.h"
#include "lib/common/json.h"

namespace corvex::entity {
namespace {

using common::Kind;
using common::Value;

// Sets every field in one text, with an unknown key at the end that must not disturb the rest. The
// values differ from the defaults where possible, so a field that was skipped shows up.
TEST(VipSimpleMsgTest, AFullFilterFillsEveryField) {
  const VipSimpleMsg msg = DecodeVipSimpleMsg(R"({
    "area": {"浙江": ["杭州市", "宁波市"], "level": 2, "nested": {"x": null}},
    "industry": ["建筑工程", "信息技术"],
    "cyclecount": 12, "cycleunit": -1,
    "buyset": {"upgrade": 0, "areacount": 1},
    "newBuyset": {"upgrade": 1, "areacount": 2, "newcitys": [330100, 330200], "buyerclasscount": 3},
    "upgradeSubtotail": [{"a": 1}, 7],
    "ordertype": 1, "disWord": "词", "contractStatus": 2,
    "source": "pc", "badge": "金牌", "remark": "年度订阅",
    "unknown": {"ignored": true}
  })");
  ASSERT_NE(msg.Area, nullptr);
  // Numbers inside the free-form area become doubles, so the 2 in the text is compared with 2.0
  // and its kind is checked below. The typed fields of the message, such as Cyclecount, hold
  // integers instead.
  EXPECT_EQ(*msg.Area, (common::Map{{"浙江", common::List{Value("杭州市"), Value("宁波市")}},
                                    {"level", 2.0},
                                    {"nested", common::Map{{"x", Value()}}}}));
  EXPECT_EQ(msg.Area->at("level").kind(), Kind::kFloat64);
  EXPECT_EQ(msg.Industry, (std::vector<std::string>{"建筑工程", "信息技术"}));
  EXPECT_EQ(msg.Cyclecount, 12);
  EXPECT_EQ(msg.Cycleunit, -1);
  ASSERT_TRUE(msg.Buyset.has_value());
  EXPECT_EQ(msg.Buyset->AreaCount, 1);
  // The older set has no newcitys key, and that has to stay distinguishable from an empty list,
  // hence an optional that is not engaged.
  EXPECT_FALSE(msg.Buyset->NewCitys.has_value());
  ASSERT_TRUE(msg.NewBuyset.has_value());
  EXPECT_EQ(msg.NewBuyset->Upgrade, 1);
  EXPECT_EQ(msg.NewBuyset->AreaCount, 2);
  EXPECT_EQ(msg.NewBuyset->NewCitys, (std::vector<int64_t>{330100, 330200}));
  EXPECT_EQ(msg.NewBuyset->BuyerclassCount, 3);
  ASSERT_EQ(msg.UpgradeSubtotail.size(), 2u);
  // The list keeps one entry per element. The object gives a map and the 7, which is no object,
  // gives a null pointer, so the size stays 2 and positions still line up with the text.
  EXPECT_NE(msg.UpgradeSubtotail[0], nullptr);
  EXPECT_EQ(msg.UpgradeSubtotail[1], nullptr);
  EXPECT_EQ(msg.OrderType, 1);
  EXPECT_EQ(msg.DisWord, "词");
  EXPECT_EQ(msg.ContractStatus, 2);
  EXPECT_EQ(msg.Source, "pc");
  EXPECT_EQ(msg.Badge, "金牌");
  EXPECT_EQ(msg.Remark, "年度订阅");
}

TEST(VipSimpleMsgTest, KeysMatchWithoutRegardToLetterCase) {
  // The bytes E2 84 AA are the Kelvin sign, U+212A, which Unicode case folding maps to k. The last
  // key therefore matches remark, which a comparison that folds only ASCII letters would miss.
  const VipSimpleMsg msg = DecodeVipSimpleMsg(
      "{\"AREA\": {\"a\": 1}, \"NEWBUYSET\": {\"UpGrade\": 4, \"NewCitys\": []}, "
      "\"Remar\xE2\x84\xAA\": \"kelvin\", \"SOURCE\": \"app\"}");
  ASSERT_NE(msg.Area, nullptr);
  EXPECT_EQ(*msg.Area, (common::Map{{"a", 1.0}}));
  ASSERT_TRUE(msg.NewBuyset.has_value());
  EXPECT_EQ(msg.NewBuyset->Upgrade, 4);
  // An empty array gives an engaged, empty vector, unlike a missing or null newcitys, which leaves
  // the optional unset.
  EXPECT_EQ(msg.NewBuyset->NewCitys, std::vector<int64_t>{});
  EXPECT_EQ(msg.Remark, "kelvin");
  EXPECT_EQ(msg.Source, "app");
}

TEST(VipSimpleMsgTest, AValueOfTheWrongKindLeavesOnlyItsFieldEmpty) {
  // Integer fields accept only numbers written as integers: 1e2 and 1.0 are whole in value but
  // still leave 0, as does 1.5. 9223372036854775808 is one more than the largest int64_t, so it is
  // refused rather than wrapped or clamped. The valid source comes last to show that decoding goes
  // on after each bad value.
  const VipSimpleMsg msg = DecodeVipSimpleMsg(R"({
    "area": "浙江", "remark": 5, "cyclecount": "3", "cycleunit": 1.5, "ordertype": 1e2,
    "contractStatus": 9223372036854775808, "industry": ["a", 1, null],
    "newBuyset": {"upgrade": 1.0, "areacount": 2, "newcitys": [1, "x", 3]},
    "source": "kept"
  })");
  EXPECT_EQ(msg.Area, nullptr);
  EXPECT_EQ(msg.Remark, "");
  EXPECT_EQ(msg.Cyclecount, 0);
  EXPECT_EQ(msg.Cycleunit, 0);
  EXPECT_EQ(msg.OrderType, 0);
  EXPECT_EQ(msg.ContractStatus, 0);
  // A bad element keeps its slot with an empty value instead of being dropped, so "a", 1, null
  // gives three strings. The cities below behave alike: 1, "x", 3 becomes 1, 0, 3.
  EXPECT_EQ(msg.Industry, (std::vector<std::string>{"a", "", ""}));
  ASSERT_TRUE(msg.NewBuyset.has_value());
  EXPECT_EQ(msg.NewBuyset->Upgrade, 0);
  // The bad upgrade beside it costs neither this field nor the set as a whole.
  EXPECT_EQ(msg.NewBuyset->AreaCount, 2);
  EXPECT_EQ(msg.NewBuyset->NewCitys, (std::vector<int64_t>{1, 0, 3}));
  EXPECT_EQ(msg.Source, "kept");
}

TEST(VipSimpleMsgTest, TextsThatDoNotDecodeFillNothing) {
  // The first text lacks its closing brace and the last has extra words after a complete object.
  // Both hold a good remark before the fault, so an empty Remark proves that nothing read earlier
  // is kept when the text as a whole is invalid.
  for (const char* text : {R"({"remark": "a", "area": {})", "", "null", R"(["remark"])",
                           R"("remark")", R"({"remark": "a"} trailing)"}) {
    const VipSimpleMsg msg = DecodeVipSimpleMsg(text);
    EXPECT_EQ(msg.Remark, "") << text;
    EXPECT_EQ(msg.Area, nullptr) << text;
    EXPECT_FALSE(msg.NewBuyset.has_value()) << text;
  }
}

TEST(VipSimpleMsgTest, AFilterNestedDeeperThanAThousandLevelsFillsNothing) {
  // The filter, its area and the arrays inside: 2 + arrays levels.
  auto nested = [](int arrays) {
    return R"({"remark": "a", "area": {"x": )" + std::string(arrays, '[') +
           std::string(arrays, ']') + "}}";
  };
  // 2 + 998 = 1000 levels is the deepest filter that decodes. One more array makes 1001, and then
  // even the shallow remark is lost, since the whole text is rejected.
  const VipSimpleMsg deepest = DecodeVipSimpleMsg(nested(998));
  EXPECT_EQ(deepest.Remark, "a");
  EXPECT_NE(deepest.Area, nullptr);
  const VipSimpleMsg too_deep = DecodeVipSimpleMsg(nested(999));
  EXPECT_EQ(too_deep.Remark, "");
  EXPECT_EQ(too_deep.Area, nullptr);
}

TEST(VipSimpleMsgTest, NullClearsAndAbsentStaysAbsent) {
  // The area key appears twice and the later null wins, clearing the map that the first one
  // filled. A newBuyset whose only member is null still counts as present, so the outer optional
  // is engaged and the inner one is not.
  const VipSimpleMsg cleared =
      DecodeVipSimpleMsg(R"({"area": {"a": 1}, "area": null, "newBuyset": {"newcitys": null}})");
  EXPECT_EQ(cleared.Area, nullptr);
  ASSERT_TRUE(cleared.NewBuyset.has_value());
  EXPECT_FALSE(cleared.NewBuyset->NewCitys.has_value());

  const VipSimpleMsg absent = DecodeVipSimpleMsg(R"({"remark": "only"})");
  EXPECT_EQ(absent.Area, nullptr);
  EXPECT_FALSE(absent.NewBuyset.has_value());
}

TEST(VipSimpleMsgTest, SurrogateEscapesTheGrantDoesNotUseReadAsReplacementCharacters) {
  // A lone or cut surrogate is U+FFFD in the remark (and in the project's
  // loose decoder alike); the area and purchase set of the order still fill.
  const std::string kReplacement = "\xEF\xBF\xBD";
  const struct {
    const char* name;
    const char* remark_json;
    std::string remark;
  } cases[] = {
      {"lone high", R"(a\ud800b)", "a" + kReplacement + "b"},
      {"lone low", R"(\udc00)", kReplacement},
      {"high at the end", R"(x\uDBFF)", "x" + kReplacement},
      {"pair cut by a character", R"(\ud83dx\ude00)", kReplacement + "x" + kReplacement},
      {"high then a plain escape", R"(\ud83d\u0041)", kReplacement + "A"},
      {"high then a whole pair", R"(\ud83d\ud83d\ude00)", kReplacement + "\xF0\x9F\x98\x80"},
      {"whole pair", R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {"escaped backslash before u", R"(\\ud800)", "\\ud800"},
      {"after an escaped quote", R"(q\"\ud800)", "q\"" + kReplacement},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = std::string(R"({"remark": ")") + c.remark_json +
                             R"(", "area": {"浙江": []}, "newBuyset": {"areacount": 2}})";
    const VipSimpleMsg msg = DecodeVipSimpleMsg(text);
    EXPECT_EQ(msg.Remark, c.remark);
    ASSERT_NE(msg.Area, nullptr);
    EXPECT_EQ(*msg.Area, (common::Map{{"浙江", common::List{}}}));
    ASSERT_TRUE(msg.NewBuyset.has_value());
    EXPECT_EQ(msg.NewBuyset->AreaCount, 2);
    // The same text goes through the general JSON decoder, which must give the same remark, so the
    // two decoders cannot drift apart on surrogates.
    const std::optional<Value> loose = common::ParseJson(text);
    ASSERT_TRUE(loose.has_value());
    EXPECT_EQ(common::Lookup(*loose->map_if(), "remark"), Value(c.remark));
  }
}

// Keys of a map in its own order.
std::vector<std::string> KeysOf(const common::Map& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map) keys.push_back(key);
  return keys;
}

TEST(BuySetDocumentTest, RecordOrderPlainIntegersAndNullWithoutCities) {
  const std::vector<std::string> kRecordOrder = {"upgrade", "areacount", "newcitys",
                                                 "buyerclasscount"};
  const common::Map without =
      BuySetDocument(SubvipBuySet{.Upgrade = 1, .AreaCount = -1, .NewCitys = std::nullopt});
  // Order is checked separately because the lookups by key below would pass with the keys in any
  // order.
  EXPECT_EQ(KeysOf(without), kRecordOrder);
  EXPECT_EQ(without.at("upgrade"), Value(1));
  EXPECT_EQ(without.at("areacount"), Value(-1));
  // Without cities the key is still written, with a null value. An engaged but empty vector is
  // written as an empty list, as checked further down.
  EXPECT_EQ(without.at("newcitys"), Value());
  EXPECT_EQ(without.at("buyerclasscount"), Value(0));
  // The stored numbers must be of the plain integer kind, not the kFloat64 that numbers in a
  // decoded area have.
  EXPECT_EQ(without.at("upgrade").kind(), Kind::kInt);

  const common::Map with = BuySetDocument(SubvipBuySet{.NewCitys = std::vector<int64_t>{}});
  EXPECT_EQ(KeysOf(with), kRecordOrder);
  EXPECT_EQ(with.at("newcitys"), Value(common::List{}));
  const common::Map cities = BuySetDocument(SubvipBuySet{.NewCitys = std::vector<int64_t>{330100}});
  EXPECT_EQ(cities.at("newcitys"), Value(common::List{Value(330100)}));
  EXPECT_EQ((*cities.at("newcitys").list_if())->at(0).kind(), Kind::kInt);
}

TEST(ProductTypeTest, ComparedByteForByte) {
  EXPECT_TRUE(IsSubscriptionProduct("VIP订阅"));
  EXPECT_TRUE(IsSubscriptionProduct("超级订阅"));
  EXPECT_TRUE(IsMembershipProduct("大会员"));
  // Near misses with a trailing space, a leading space or lower-case letters must fail, so neither
  // function may trim or fold case. The empty text and an unrelated product fail too.
  for (const char* other : {"VIP订阅 ", "vip订阅", "", "大会员 ", " 超级订阅", "数据报告"}) {
    EXPECT_FALSE(IsSubscriptionProduct(other)) << other;
    EXPECT_FALSE(IsMembershipProduct(other)) << other;
  }
}

}  // namespace
}  // namespace corvex::entity
