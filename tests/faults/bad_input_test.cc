// Order rows that other services of the platform write are input too: a
// filter nested as deep as the decoder accepts, or as its column allows, must
// not take the service down. Its walks run on tasks, whose stacks are small.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "framework/server/testing/raw_client.h"
#include "tests/faults/fault_stores.h"
#include "tests/faults/load.h"
#include "tests/faults/service_process.h"
#include "tests/support/service_fixture.h"

namespace corvex::faults {
namespace {

// The deepest nesting the service's JSON decoder accepts, counting the
// filter's own object.
constexpr int kDeepest = 1000;

// Objects nested `depth` deep, each holding the next under "a".
std::string DeepObjects(int depth) {
  std::string text;
  for (int i = 1; i < depth; ++i) text += "{\"a\":";
  return text + "{}" + std::string(static_cast<size_t>(depth - 1), '}');
}

// Arrays nested `depth` deep.
std::string DeepArrays(int depth) {
  return std::string(static_cast<size_t>(depth), '[') +
         std::string(static_cast<size_t>(depth), ']');
}

std::string Int32(int value) {
  return R"({ "v" : { "$numberInt" : ")" + std::to_string(value) + R"(" } })";
}

struct DeepFilterCase {
  const char* name;
  const char* product_type;
  std::string filter;
  const char* field;   // of the member's document
  std::string stored;  // the field as StoredField::json; empty when not written
};

// Each filter carries a plain setting beside the deep value, so the document
// shows whether the filter decoded: a filter nested past the limit decodes to
// nothing, and the grant goes on with empty settings.
std::vector<DeepFilterCase> DeepFilterCases() {
  const std::string buy_set = R"({"newBuyset": {"areacount": 7}, "area": )";
  const std::string level = R"({"level": 3, "serversId": )";
  return {
      // The area is written into the document, which the store takes only
      // 100 levels deep: the grant's update is refused and logged.
      {"subscription, area of objects at the deepest level", "VIP订阅",
       buy_set + DeepObjects(kDeepest - 1) + "}", "i_vip_status", ""},
      {"subscription, area of objects the store takes", "VIP订阅", buy_set + DeepObjects(50) + "}",
       "o_vipzv.o_buyset.areacount", Int32(7)},
      {"subscription, area of arrays at the deepest level", "VIP订阅",
       buy_set + DeepArrays(kDeepest - 1) + "}", "o_vipzv.o_buyset.areacount", Int32(7)},
      {"subscription, area of objects one level deeper", "VIP订阅",
       buy_set + DeepObjects(kDeepest) + "}", "o_vipzv.o_buyset.areacount", Int32(0)},
      {"subscription, area of arrays one level deeper", "VIP订阅",
       buy_set + DeepArrays(kDeepest) + "}", "o_vipzv.o_buyset.areacount", Int32(0)},
      // About the deepest that dataexport_order.filter (TEXT, 65535 bytes)
      // holds.
      {"subscription, arrays as deep as the column holds", "VIP订阅",
       buy_set + DeepArrays(32'000) + "}", "o_vipzv.o_buyset.areacount", Int32(0)},
      {"membership, objects at the deepest level", "大会员",
       level + DeepObjects(kDeepest - 1) + "}", "i_member_status", Int32(3)},
      {"membership, arrays at the deepest level", "大会员", level + DeepArrays(kDeepest - 1) + "}",
       "i_member_status", Int32(3)},
      {"membership, objects one level deeper", "大会员", level + DeepObjects(kDeepest) + "}",
       "i_member_status", Int32(0)},
      {"membership, arrays one level deeper", "大会员", level + DeepArrays(kDeepest) + "}",
       "i_member_status", Int32(0)},
      {"membership, arrays as deep as the column holds", "大会员", level + DeepArrays(32'000) + "}",
       "i_member_status", Int32(0)},
  };
}

// Runs against this build's binary, and under ctest once more against the
// optimized build's (CORVEX_FAULTS_BINARY), whose frames on the task stacks
// differ.
TEST(BadInput, DeeplyNestedFiltersAreGrantedWithoutACrash) {
  if (FaultStores::Use() == nullptr) GTEST_SKIP() << "the fault stores are not running";
  if (const char* binary = std::getenv("CORVEX_FAULTS_BINARY");
      binary != nullptr && *binary != '\0' && !std::filesystem::exists(binary)) {
    GTEST_SKIP() << binary << " is not built";
  }
  testing::SqlAdmin sql;
  testing::MongoAdmin mongo;
  const std::vector<DeepFilterCase> cases = DeepFilterCases();
  std::vector<testing::Product> products;
  for (const DeepFilterCase& c : cases) {
    products.push_back(
        testing::MakeProduct(sql, {.product_type = c.product_type, .filter = c.filter}));
    mongo.PutMember(products.back().user_id, "{}");
  }

  ServiceProcess service;
  ASSERT_TRUE(service.WaitUntilStarted()) << service.Output();
  const testing::RawClient client(service.target());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Answer assigned = CallOnce(client, Method::kAddUsePerson, products[i].wait_empower_id,
                                     NewMemberId(), 0, products[i].ent_id);
    EXPECT_EQ(assigned.code, grpc::StatusCode::OK) << assigned.message;
    EXPECT_EQ(assigned.bytes, std::string("\x1a\x02\x08\x01", 4));
    ASSERT_TRUE(service.Running()) << service.Output().substr(0, 4000);
  }
  // The grants' follow-ups run in the service: a graceful stop waits for
  // them, and says so when it leaves one behind.
  service.child().Signal(SIGTERM);
  ASSERT_EQ(service.child().Wait(std::chrono::seconds(8)), 0) << service.Output().substr(0, 4000);
  EXPECT_EQ(service.Output().find("dropped at stop"), std::string::npos);
  EXPECT_NE(service.Output().find("UpdateByIdError documents nest deeper than 100 levels"),
            std::string::npos)
      << service.Output().substr(0, 4000);

  for (size_t i = 0; i < cases.size(); ++i) {
    const DeepFilterCase& c = cases[i];
    SCOPED_TRACE(c.name);
    const testing::StoredField field = mongo.Field(products[i].user_id, c.field);
    EXPECT_EQ(field.present, !c.stored.empty()) << mongo.Document(products[i].user_id);
    if (!c.stored.empty()) {
      EXPECT_EQ(field.json, c.stored);
    }
    // The follow-up ran for every subscription grant, the refused one too.
    if (std::string_view(c.product_type) == "VIP订阅") {
      EXPECT_TRUE(mongo.Field(products[i].user_id, "o_vipzv.a_items").present)
          << mongo.Document(products[i].user_id);
    }
  }
}

}  // namespace
}  // namespace corvex::faults
