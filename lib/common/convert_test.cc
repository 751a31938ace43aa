/*
 * Pins the fixed answer that each conversion of a loose value gives, for well-formed, malformed
 * and out-of-range input alike. Integer cases run as one table through Int64All, IntAllDef and
 * IntAll, so a change to their common number parsing shows up in all three. The map cases go
 * through the JSON decoder and then read the result with Lookup, as callers do. The tests share no
 * state and can run in any order.
 */
#include "lib/common/convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lib/common/json.h"

namespace corvex::common {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(ConvertTest, IntegerConversions) {
  struct Case {
    const char* name;
    Value input;
    int64_t int64_all;
    // Differs from int64_all only for kinds that hold no number. A text that fails to parse has
    // already been answered with 0, so the default 5 never replaces it.
    int64_t int_all_def_5;  // IntAllDef(input, 5)
  };
  // Floats and texts leave the range differently: 1e19 gives kMin, while a text above the range
  // gives kMax. Overflow does not end the scan of a text: twenty nines overflow at the nineteenth
  // digit, yet the x after them still turns the answer into 0.
  const Case cases[] = {
      {"absent", Value(), 0, 5},
      {"bool", Value(true), 0, 5},
      {"plain int", Value(-12), -12, -12},
      {"int64", Value(Int64{kMax}), kMax, kMax},
      {"uint is another kind", Value(7u), 0, 5},
      {"float truncates", Value(3.99), 3, 3},
      {"negative float truncates toward zero", Value(-3.99), -3, -3},
      {"float32", Value(7.5f), 7, 7},
      {"json number", *ParseJson("12"), 12, 12},
      {"nan", Value(std::nan("")), kMin, kMin},
      {"float beyond range", Value(1e19), kMin, kMin},
      {"float below range", Value(-1e19), kMin, kMin},
      {"float at lower bound", Value(-9223372036854775808.0), kMin, kMin},
      {"infinity", Value(std::numeric_limits<double>::infinity()), kMin, kMin},
      {"text", Value("42"), 42, 42},
      {"plus sign", Value("+7"), 7, 7},
      {"minus zero", Value("-0"), 0, 0},
      {"negative text", Value("-15"), -15, -15},
      {"leading zeros", Value("007"), 7, 7},
      {"blank before digits", Value(" 42"), 0, 0},
      {"blank after digits", Value("42 "), 0, 0},
      {"decimal point", Value("4.2"), 0, 0},
      {"exponent", Value("1e3"), 0, 0},
      {"hex prefix", Value("0x10"), 0, 0},
      {"separator", Value("1_000"), 0, 0},
      {"letters give 0 not the default", Value("abc"), 0, 0},
      {"empty text", Value(""), 0, 0},
      {"sign alone", Value("-"), 0, 0},
      {"two signs", Value("+-1"), 0, 0},
      {"largest", Value("9223372036854775807"), kMax, kMax},
      {"one above largest saturates", Value("9223372036854775808"), kMax, kMax},
      {"far above saturates", Value("99999999999999999999999"), kMax, kMax},
      {"smallest", Value("-9223372036854775808"), kMin, kMin},
      {"one below smallest saturates", Value("-9223372036854775809"), kMin, kMin},
      {"malformed overlong text", Value("99999999999999999999x"), 0, 0},
      {"bytes", Value(Bytes{"12"}), 0, 5},
      {"list", Value(List{1}), 0, 5},
      {"map", Value(Map{{"a", 1}}), 0, 5},
      {"date", Value(Date{1000}), 0, 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Int64All(c.input), c.int64_all) << c.name;
    EXPECT_EQ(IntAllDef(c.input, 5), c.int_all_def_5) << c.name;
    // With the default 0, IntAll answers like Int64All for every kind.
    EXPECT_EQ(IntAll(c.input), c.int64_all) << c.name;
  }
}

// Numbers are not formatted: 12 gives empty text, so an id stored as a JSON number reads as empty.
TEST(ConvertTest, ObjToStringKeepsOnlyTexts) {
  EXPECT_EQ(ObjToString(Value("12")), "12");
  EXPECT_EQ(ObjToString(Value("")), "");
  for (const Value& other :
       {Value(12), Value(), Value(1.5), Value(true), Value(Bytes{"x"}), Value(List{"a"})}) {
    EXPECT_EQ(ObjToString(other), "") << other;
  }
}

TEST(ConvertTest, ObjToMapDecodesApostropheJson) {
  MapRef m = ObjToMap(Value("{'level': 3, 'serversId': '1,2'}"));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(Value(m), Value(Map{{"level", 3.0}, {"serversId", "1,2"}}));
  // The decoder turns every JSON number into a double, so 3 is held as 3.0 and IntAll truncates it
  // back to 3.
  EXPECT_NE(Lookup(m, "level").float64_if(), nullptr);
  EXPECT_EQ(IntAll(Lookup(m, "level")), 3);
}

TEST(ConvertTest, ObjToMapOfUnusableInputs) {
  struct Case {
    const char* name;
    Value input;
    bool has_map;  // an empty map; otherwise a handle with no map
  };
  // Apostrophes are replaced blindly, so O'Brien becomes O"Brien, the string closes after O and
  // the whole text fails to parse.
  const Case cases[] = {
      {"apostrophe inside a string ends it early", Value(R"({"name": "O'Brien"})"), true},
      {"not json", Value("level=3"), true},
      {"array", Value("[1, 2]"), true},
      {"string", Value("'x'"), true},
      {"number", Value("12"), true},
      {"empty text", Value(""), true},
      {"null text", Value("null"), false},
      {"absent", Value(), false},
      {"integer", Value(12), false},
      {"bytes", Value(Bytes{"{}"}), false},
  };
  for (const Case& c : cases) {
    MapRef m = ObjToMap(c.input);
    EXPECT_EQ(m != nullptr, c.has_map) << c.name;
    if (m) {
      EXPECT_TRUE(m->empty()) << c.name;
    }
    // Lookup must accept a handle with no map too, so callers need no null check before reading a
    // key.
    EXPECT_TRUE(Lookup(m, "level").is_null()) << c.name;
  }
}

TEST(ConvertTest, ObjToMapSharesAMapInput) {
  auto shared = std::make_shared<Map>(Map{{"a", 1}});
  // Compares the pointers, not the entries: a copy with equal contents would fail here.
  EXPECT_EQ(ObjToMap(Value(shared)), shared);
  EXPECT_EQ(ObjToMap(Value(MapRef())), nullptr);
}

TEST(ConvertTest, IfPicksByFlag) {
  EXPECT_EQ(If(true, 1, "x"), Value(1));
  EXPECT_EQ(If(false, 1, "x"), Value("x"));
}

}  // namespace
}  // namespace corvex::common
