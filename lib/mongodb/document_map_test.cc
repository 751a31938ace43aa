/*
 * Checks how loose values become map handles and when an update gets its time stamp. Two kinds of
 * comparison matter here: comparing handles shows that the very same map was used, while wrapping
 * both sides in Value compares contents. The stamping tests bracket the call between two clock
 * readings, since the exact second cannot be known beforehand.
 */
#include "lib/mongodb/document_map.h"

#include <gtest/gtest.h>

#include "lib/common/local_time.h"
#include "lib/common/recover.h"

namespace corvex::mongodb {
namespace {

using common::Failure;
using common::Int64;
using common::List;
using common::Map;
using common::MapRef;
using common::ObjectId;
using common::Value;

const char kHex[] = "64b7f0c2a1b2c3d4e5f60718";

// Dereferences without a check, so it must be given 24 hexadecimal digits.
ObjectId Id(const char* hex) { return *ObjectId::FromHex(hex); }

TEST(ObjToMQTest, MapsAndHandlesAreUsedAsTheyAre) {
  auto map = std::make_shared<Map>(Map{{"a", 1}});
  // Equality of two shared handles compares addresses, so a copy with equal contents would fail.
  EXPECT_EQ(ObjToM(Value(map)), map);
  EXPECT_EQ(ObjToOth(Value(map)), map);
  EXPECT_EQ(ObjToM(Value(MapRef())), nullptr);
}

TEST(ObjToMQTest, OtherKindsGiveAnAbsentMap) {
  for (const Value& v : {Value(), Value(3), Value(2.5), Value(List{}), Value(Int64{1})}) {
    EXPECT_EQ(ObjToM(v), nullptr) << v.ToLogText();
  }
}

TEST(ObjToMQTest, TextsAreDecodedAsJsonWithSingleQuotesAsDoubleQuotes) {
  struct TextCase {
    const char* text;
    bool convert_id;
    Map expected;
  };
  // Whole numbers are expected as floating point (1.0, 5.0) because they come from JSON. An "_id"
  // that is neither text nor map, such as 5, passes through the conversion unchanged.
  const TextCase cases[] = {
      {"{'o_zv':1,'o_vipzv':1}", false, Map{{"o_zv", 1.0}, {"o_vipzv", 1.0}}},
      {"{\"o_zv\":1,\"o_vipzv\":1}", false, Map{{"o_zv", 1.0}, {"o_vipzv", 1.0}}},
      {"{'a':{'b':[1,'x']},'a2':null}", false,
       Map{{"a", Map{{"b", List{1.0, "x"}}}}, {"a2", Value()}}},
      {"not json", false, Map{}},
      {"[1,2]", false, Map{}},
      {"", false, Map{}},
      {"{'s':'it's'}", false, Map{}},
      // "_id" conversion
      {"{'_id':'64b7f0c2a1b2c3d4e5f60718'}", true, Map{{"_id", Id(kHex)}}},
      {"{'_id':'64b7f0c2a1b2c3d4e5f60718'}", false, Map{{"_id", kHex}}},
      {"{'_id':'short'}", true, Map{{"_id", ObjectId{}}}},
      {"{'_id':{'$ne':'64b7f0c2a1b2c3d4e5f60718','$gt':'zz'}}", true,
       Map{{"_id", Map{{"$ne", Id(kHex)}, {"$gt", ObjectId{}}}}}},
      {"{'_id':5}", true, Map{{"_id", 5.0}}},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.text);
    const MapRef map = ObjToMQ(Value(c.text), c.convert_id);
    // Even undecodable text must give a map; a null handle is kept for values that are neither map
    // nor text.
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(Value(map), Value(c.expected)) << Value(map).ToLogText();
  }
}

TEST(ObjToMQTest, AnIdMapHoldingANonTextRaises) {
  // The "$in" entry holds a list, which is not an id text. The next line passes the same text
  // without conversion, showing that the decoding itself accepts it.
  EXPECT_THROW(ObjToM(Value("{'_id':{'$in':[1,2]}}")), Failure);
  EXPECT_NO_THROW(ObjToOth(Value("{'_id':{'$in':[1,2]}}")));
}

TEST(AutoUpdateTimeTest, StampsOnlyUserDocumentsOfLumo) {
  struct StampCase {
    const char* name;
    const char* db;
    const char* coll;
    Value set;  // the "$set" entry; null: none
    bool stamped;
  };
  const StampCase cases[] = {
      {"lumo user with $set", "lumo", "user", Map{{"o_vipzv.i_trial", 1}}, true},
      {"lumo user without $set", "lumo", "user", Value(), true},
      {"lumo user with $set text", "lumo", "user", "{'a':1}", true},
      {"other database", "lumo2", "user", Map{{"x", 1}}, false},
      {"other collection", "lumo", "users", Map{{"x", 1}}, false},
      {"case differs", "Lumo", "user", Map{{"x", 1}}, false},
  };
  for (const StampCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto update = std::make_shared<Map>();
    if (!c.set.is_null()) (*update)["$set"] = c.set;
    // Stays null when "$set" is a text or missing: in those cases the function has to create the
    // map, so there is no earlier handle to compare with.
    const MapRef given_set = ObjToOth(c.set.string_if() ? Value() : c.set);
    const int64_t before = common::NowUnix();
    // The function takes the handle by reference, so a second handle is passed and later compared
    // with the first to show that it still points to the same update map.
    MapRef handle = update;
    autoUpdateTime(c.db, c.coll, handle);
    const int64_t after = common::NowUnix();
    EXPECT_EQ(handle, update);
    const Value& stamp =
        common::Lookup(ObjToOth(common::Lookup(update, "$set")), "auto_updatetime");
    if (!c.stamped) {
      EXPECT_TRUE(stamp.is_null());
      // Compares the whole update, so any added key would show, not just a stamp.
      EXPECT_EQ(Value(update), Value(Map{{"$set", c.set}}));
      continue;
    }
    ASSERT_NE(stamp.int64_if(), nullptr) << stamp.ToLogText();
    // The clock may move on to the next second during the call, so a range is checked rather than
    // one value.
    EXPECT_GE(stamp.int64_if()->value, before);
    EXPECT_LE(stamp.int64_if()->value, after);
    // A "$set" map that was there carries the stamp itself.
    if (given_set) {
      EXPECT_EQ(ObjToOth(common::Lookup(update, "$set")), given_set);
    }
    if (c.set.is_null()) {
      // A "$set" that had to be created must hold the stamp and nothing else.
      EXPECT_EQ(ObjToOth(common::Lookup(update, "$set"))->size(), 1u);
    }
  }
}

// The same absent handle is used for both calls: only the database and collection decide whether
// it raises.
TEST(AutoUpdateTimeTest, AnAbsentUpdateRaisesOnlyWhereItWouldBeStamped) {
  MapRef absent;
  EXPECT_THROW(autoUpdateTime("lumo", "user", absent), Failure);
  EXPECT_NO_THROW(autoUpdateTime("other", "user", absent));
}

}  // namespace
}  // namespace corvex::mongodb
