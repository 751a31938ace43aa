// Order rows that other services of the platform write are input too: a
// filter nested as deep as its column allows must not take the service down.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/faults/fault_stores.h"
#include "tests/faults/load.h"
#include "tests/faults/service_process.h"
#include "tests/support/raw_client.h"
#include "tests/support/service_fixture.h"

namespace corvex::faults {
namespace {

// A JSON object whose member `key` holds arrays nested `depth` deep.
std::string NestedFilter(const std::string& key, int depth) {
  return "{\"" + key + "\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
}

TEST(BadInput, DeeplyNestedFiltersAreGrantedWithoutACrash) {
  if (FaultStores::Use() == nullptr) GTEST_SKIP() << "the fault stores are not running";
  testing::SqlAdmin sql;
  std::vector<testing::Product> products;
  // 1000 levels is the deepest filter that still decodes; 32000 about the
  // deepest that dataexport_order.filter (TEXT, 65535 bytes) holds.
  for (const int depth : {1'000, 32'000}) {
    products.push_back(testing::MakeProduct(
        sql, {.product_type = "VIP订阅", .filter = NestedFilter("area", depth)}));
    products.push_back(testing::MakeProduct(
        sql, {.product_type = "大会员", .filter = NestedFilter("serversId", depth)}));
  }

  testing::MongoAdmin mongo;
  for (const testing::Product& product : products) mongo.PutMember(product.user_id, "{}");

  ServiceProcess service;
  ASSERT_TRUE(service.WaitUntilStarted()) << service.Output();
  const testing::RawClient client(service.target());
  for (const testing::Product& product : products) {
    const Answer assigned = CallOnce(client, Method::kAddUsePerson, product.wait_empower_id,
                                     NewMemberId(), 0, product.ent_id);
    EXPECT_EQ(assigned.code, grpc::StatusCode::OK) << assigned.message;
    EXPECT_EQ(assigned.bytes, std::string("\x1a\x02\x08\x01", 4));
  }
  EXPECT_TRUE(service.Running()) << service.Output().substr(0, 4000);
  // The grants' follow-ups run in the service: a graceful stop waits for
  // them, and says so when it leaves one behind.
  service.child().Signal(SIGTERM);
  ASSERT_EQ(service.child().Wait(std::chrono::seconds(8)), 0) << service.Output().substr(0, 4000);
  EXPECT_EQ(service.Output().find("dropped at stop"), std::string::npos);

  // Each grant wrote its member's document: the filter that could not be
  // decoded only left its own fields empty.
  for (size_t i = 0; i < products.size(); ++i) {
    const char* status = i % 2 == 0 ? "i_vip_status" : "i_member_status";
    EXPECT_TRUE(mongo.Field(products[i].user_id, status).present)
        << status << ": " << mongo.Document(products[i].user_id);
  }
}

}  // namespace
}  // namespace corvex::faults
