#include "lib/mongodb/bson_value.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <string>
#include <string_view>

namespace corvex::mongodb {
namespace {

using common::Int64;
using common::List;
using common::Map;
using common::Value;

// One round trip. The value read back may differ in kind from the one written, because BSON stores
// only a type and not the original loose kind: a plain int of 2147483648 is stored as INT64 and
// returns as Int64.
struct KindCase {
  const char* name;
  Value written;
  bson_type_t stored;
  Value read_back;
};

// The dereference relies on the literal being exactly 24 hexadecimal digits; otherwise the
// optional would be empty.
common::ObjectId SampleId() { return *common::ObjectId::FromHex("64b7f0c2a1b2c3d4e5f60718"); }

TEST(BsonValueTest, EachKindIsStoredAsItsBsonTypeAndReadBack) {
  // The limits are held as int64_t so that kMax32 + 1 and kMin32 - 1 in the table are computed
  // without overflowing 32 bits.
  constexpr int64_t kMax32 = std::numeric_limits<int32_t>::max();
  constexpr int64_t kMin32 = std::numeric_limits<int32_t>::min();
  const KindCase cases[] = {
      {"small plain int", 7, BSON_TYPE_INT32, 7},
      {"plain int at int32 max", Value(kMax32), BSON_TYPE_INT32, Value(kMax32)},
      {"plain int above int32", Value(kMax32 + 1), BSON_TYPE_INT64, Int64{kMax32 + 1}},
      {"plain int at int32 min", Value(kMin32), BSON_TYPE_INT32, Value(kMin32)},
      {"plain int below int32", Value(kMin32 - 1), BSON_TYPE_INT64, Int64{kMin32 - 1}},
      {"small Int64", Int64{7}, BSON_TYPE_INT64, Int64{7}},
      {"small unsigned", 7u, BSON_TYPE_INT32, 7},
      {"large unsigned", Value(1ull << 40), BSON_TYPE_INT64, Int64{1LL << 40}},
      {"float", 2.5f, BSON_TYPE_DOUBLE, 2.5},
      {"double", 12.0, BSON_TYPE_DOUBLE, 12.0},
      {"bool", true, BSON_TYPE_BOOL, true},
      {"text", "abc", BSON_TYPE_UTF8, "abc"},
      {"text with NUL", std::string("a\0b", 3), BSON_TYPE_UTF8, std::string("a\0b", 3)},
      {"null", Value(), BSON_TYPE_NULL, Value()},
      {"list never given", Value(common::ListRef()), BSON_TYPE_NULL, Value()},
      {"map never given", Value(common::MapRef()), BSON_TYPE_NULL, Value()},
      {"empty list", List{}, BSON_TYPE_ARRAY, List{}},
      {"list", List{1, "x", Int64{2}}, BSON_TYPE_ARRAY, List{1, "x", Int64{2}}},
      {"empty map", Map{}, BSON_TYPE_DOCUMENT, Map{}},
      {"nested map", Map{{"buyset", Map{{"areacount", 3}, {"upgrade", List{Map{{"a", 1.5}}}}}}},
       BSON_TYPE_DOCUMENT,
       Map{{"buyset", Map{{"areacount", 3}, {"upgrade", List{Map{{"a", 1.5}}}}}}}},
      {"date", common::Date{1700000000123}, BSON_TYPE_DATE_TIME, common::Date{1700000000123}},
      {"object id", SampleId(), BSON_TYPE_OID, SampleId()},
      {"bytes", common::Bytes{"\x01\x02"}, BSON_TYPE_BINARY, common::Bytes{"\x01\x02"}},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedBson document;
    std::string error;
    ASSERT_TRUE(AppendMap(Map{{"v", c.written}}, document.get(), &error)) << error;
    bson_iter_t iter;
    // The stored type is taken from the raw document, since a value that reads back correctly does
    // not show which BSON type carried it.
    ASSERT_TRUE(bson_iter_init_find(&iter, &*document, "v"));
    EXPECT_EQ(bson_iter_type(&iter), c.stored);
    const Map read = BsonToMap(*document);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read.at("v"), c.read_back) << read.at("v").ToLogText();
    // The kind is compared on its own, so the case does not depend on how equality treats two
    // kinds of number with the same value.
    EXPECT_EQ(read.at("v").kind(), c.read_back.kind());
  }
}

TEST(BsonValueTest, FieldsAreWrittenInTheMapsOwnOrder) {
  // A record keeps its declared order, undeclared keys after it; a loose map
  // keeps text order around it.
  static constexpr std::array<std::string_view, 3> kDeclared = {"upgrade", "areacount", "newcitys"};
  // The entries are given out of declared order on purpose, so the expected text can only come
  // from the KeyOrder.
  const Map record({{"newcitys", 3}, {"extra", 4}, {"areacount", 2}, {"upgrade", 1}},
                   common::KeyOrder(kDeclared));
  const Map document = {{"z", 0}, {"o_buyset", record}, {"a", 0}};
  ScopedBson written;
  std::string error;
  ASSERT_TRUE(AppendMap(document, written.get(), &error)) << error;
  // libbson hands over ownership of this string; it is copied into a std::string first and then
  // released with bson_free.
  char* json = bson_as_relaxed_extended_json(&*written, nullptr);
  const std::string text = json;
  bson_free(json);
  // The outer keys come out as a, o_buyset, z, while the inner ones follow kDeclared (upgrade,
  // areacount, newcitys) and the undeclared extra comes last.
  EXPECT_EQ(text, R"({ "a" : 0, "o_buyset" : { "upgrade" : 1, "areacount" : 2, "newcitys" : 3, )"
                  R"("extra" : 4 }, "z" : 0 })");
}

TEST(BsonValueTest, ValuesThatCannotBeWrittenAreRefusedWithAReason) {
  // A writer that followed this handle without a limit would never finish, so the case also proves
  // that writing ends.
  auto self = std::make_shared<Map>();
  (*self)["again"] = self;  // a map that contains itself
  struct RefusedCase {
    const char* name;
    std::string key;
    Value value;
  };
  // The first value is 18446744073709551615, above the int64 maximum of 9223372036854775807. BSON
  // field names end at their first NUL, so "a\0b" cannot be a name, although the same text is
  // accepted as a value because BSON strings carry a length.
  const RefusedCase cases[] = {
      {"unsigned beyond int64", "n", Value(std::numeric_limits<uint64_t>::max())},
      {"field name with NUL", std::string("a\0b", 3), 1},
      {"map that contains itself", "m", Value(self)},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedBson document;
    std::string error;
    EXPECT_FALSE(AppendValue(document.get(), c.key, c.value, &error));
    EXPECT_FALSE(error.empty());
  }
  self->clear();  // break the cycle so the map is freed
}

TEST(BsonValueTest, ServerOnlyTypesReadAsTheirNearestLooseValue) {
  ScopedBson document;
  BSON_APPEND_TIMESTAMP(document.get(), "ts", 5, 7);
  bson_decimal128_t decimal;
  ASSERT_TRUE(bson_decimal128_from_string("1.25", &decimal));
  BSON_APPEND_DECIMAL128(document.get(), "dec", &decimal);
  BSON_APPEND_REGEX(document.get(), "re", "^a", "i");
  BSON_APPEND_UNDEFINED(document.get(), "undef");

  const Map read = BsonToMap(*document);
  // The seconds go into the upper 32 bits and the increment into the lower ones: 5 * 4294967296 +
  // 7 = 21474836487.
  EXPECT_EQ(read.at("ts"), Value(Int64{(5LL << 32) | 7}));
  EXPECT_EQ(read.at("dec"), Value("1.25"));
  EXPECT_TRUE(read.at("re").is_null());
  EXPECT_TRUE(read.at("undef").is_null());
}

}  // namespace
}  // namespace corvex::mongodb
