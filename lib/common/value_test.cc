/*
 * Checks Value's log text, its equality, hex object ids and map lookup. The log text cases run as
 * a table, with the case name printed on a mismatch; the other tests state their expectations
 * directly. Where whole Values are compared, EXPECT_EQ goes through the deep operator== and prints
 * through operator<<.
 */
#include "lib/common/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace corvex::common {
namespace {

TEST(ValueTest, LogTextFollowsThePlatformsDefaultForm) {
  struct Case {
    const char* name;
    Value value;
    const char* want;
  };
  // The plain or exponential form of a float turns on its decimal exponent: 123456 is 1.23456e+05,
  // and 5 is below 6, so it stays plain, while 1e6 has exponent 6 and switches. At the low end
  // 0.0001 has exponent -4 and stays plain; 0.00001 has -5 and switches.
  const Case cases[] = {
      {"null", Value(), "<nil>"},
      {"true", Value(true), "true"},
      {"false", Value(false), "false"},
      {"negative int", Value(-42), "-42"},
      {"int64", Value(Int64{9223372036854775807}), "9223372036854775807"},
      {"uint", Value(18446744073709551615ull), "18446744073709551615"},
      {"whole float", Value(3.0), "3"},
      {"fraction", Value(2.5), "2.5"},
      {"float32 shortest", Value(0.1f), "0.1"},
      {"six digits stay plain", Value(123456.0), "123456"},
      {"million goes exponential", Value(1e6), "1e+06"},
      {"large", Value(1e21), "1e+21"},
      {"long mantissa", Value(1234567.0), "1.234567e+06"},
      {"small plain", Value(0.0001), "0.0001"},
      {"small exponential", Value(0.00001), "1e-05"},
      {"negative fraction", Value(-0.00015), "-0.00015"},
      {"nan", Value(std::nan("")), "NaN"},
      {"infinity", Value(-std::numeric_limits<double>::infinity()), "-Inf"},
      {"text", Value("a b"), "a b"},
      {"bytes", Value(Bytes{"ab"}), "[97 98]"},
      {"list", Value(List{1, "a", Value(), 2.5}), "[1 a <nil> 2.5]"},
      {"empty list", Value(List{}), "[]"},
      {"map sorted by key", Value(Map{{"b", 1}, {"a", "x"}}), "map[a:x b:1]"},
      {"null map handle", Value(MapRef()), "map[]"},
      {"nested", Value(List{Value(Map{{"k", List{1, 2}}})}), "[map[k:[1 2]]]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.value.ToLogText(), c.want) << c.name;
  }
}

TEST(ValueTest, ObjectIdHexRoundTrip) {
  auto id = ObjectId::FromHex("5F0A1b2c3d4e5f60718293A4");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->Hex(), "5f0a1b2c3d4e5f60718293a4");
  EXPECT_EQ(id->bytes[0], 0x5f);
  EXPECT_EQ(id->bytes[11], 0xa4);
  // Lengths 0, 23 and 25 fail the size check; the last two have 24 characters but hold a
  // non-digit, 'g' and 'x'.
  for (const char* bad : {"", "5f0a1b2c3d4e5f60718293a", "5f0a1b2c3d4e5f60718293a4f",
                          "5f0a1b2c3d4e5f60718293ag", "0x0a1b2c3d4e5f60718293a4"}) {
    EXPECT_FALSE(ObjectId::FromHex(bad).has_value()) << bad;
  }
}

TEST(ValueTest, EqualityIsDeepAndKindSensitive) {
  EXPECT_EQ(Value(List{1, Map{{"a", "x"}}}), Value(List{1, Map{{"a", "x"}}}));
  EXPECT_NE(Value(List{1, Map{{"a", "x"}}}), Value(List{1, Map{{"a", "y"}}}));
  EXPECT_NE(Value(1), Value(Int64{1}));
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_NE(Value(3.0f), Value(3.0));
  EXPECT_NE(Value("1"), Value(Bytes{"1"}));
  EXPECT_NE(Value(), Value(0));
  // The handles differ, but both count as size 0, so the comparison moves on before it would
  // dereference the null one.
  EXPECT_EQ(Value(MapRef()), Value(Map{}));
}

TEST(ValueTest, LookupReadsAbsentForMissingKeysAndNullHandles) {
  auto map = std::make_shared<Map>(Map{{"a", 1}});
  EXPECT_EQ(Lookup(map, "a"), Value(1));
  EXPECT_TRUE(Lookup(map, "b").is_null());
  EXPECT_TRUE(Lookup(nullptr, "a").is_null());
}

}  // namespace
}  // namespace corvex::common
