// The four methods end to end: the corvex binary serving from the real test
// stores, called over gRPC.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "framework/server/testing/raw_client.h"
#include "rpc/pb/corvex.pb.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch.h"
#include "tests/support/service_fixture.h"

namespace corvex {
namespace {

using testing::ChildProcess;
using testing::MakeProduct;
using testing::MongoAdmin;
using testing::Product;
using testing::RawClient;
using testing::RawReply;
using testing::RedisMonitor;
using testing::SqlAdmin;
using testing::TestEnv;

// A corvex process on the test stores (database corvex_service_test).
class StoreBackedService {
 public:
  // The port is chosen first because the configuration text below contains it and the tests
  // connect to the same address through listen_on(). The user name and password are quoted in the
  // YAML so that a value made of digits, for instance, is still read as text.
  StoreBackedService() : listen_on_("127.0.0.1:" + std::to_string(testing::FreePort())) {
    const std::string config =
        "Name: corvex.rpc\n"
        "ListenOn: " +
        listen_on_ +
        "\n"
        "Mode: dev\n"
        "Mysql:\n"
        "  Zorva:\n"
        "    Address: " +
        TestEnv("CORVEX_TEST_MYSQL_ADDR") +
        "\n"
        "    UserName: \"" +
        TestEnv("CORVEX_TEST_MYSQL_USER") +
        "\"\n"
        "    PassWord: \"" +
        TestEnv("CORVEX_TEST_MYSQL_PASS") +
        "\"\n"
        "    DBName: " +
        std::string(testing::kServiceTestDatabase) +
        "\n"
        "    MaxOpenConns: 0\n"
        "    MaxIdleConns: 0\n"
        "Mongo:\n"
        "  Lumo:\n"
        "    MongodbAddr: " +
        TestEnv("CORVEX_TEST_MONGO_ADDR") +
        "\n"
        "    Size: 5\n"
        "    DbName: lumo\n"
        "RedisAddrs: newother=" +
        TestEnv("CORVEX_TEST_REDIS_ADDR") + "\n";
    // The file has to be complete before the process starts, since its path is passed on the
    // command line.
    const std::string path = dir_.WriteFile("corvex.yaml", config);
    child_ = std::make_unique<ChildProcess>(std::vector<std::string>{CORVEX_BINARY, "-f", path},
                                            dir_.path());
  }

  const std::string& listen_on() const { return listen_on_; }
  ChildProcess& child() { return *child_; }

 private:
  // Declaration order matters: members are destroyed in reverse, so child_ goes before the
  // directory that holds its configuration.
  testing::TempDir dir_;
  std::string listen_on_;
  std::unique_ptr<ChildProcess> child_;
};

class ServiceGrpcTest : public testing::ServiceStoreTest {};

// The checks here do not stop the test. After a failed call the caller gets an empty or partly
// filled response, which is why callers assert data_size() before they read data(0).
template <class Response>
Response Decode(const RawReply& reply) {
  EXPECT_EQ(reply.code, grpc::StatusCode::OK) << reply.message;
  Response response;
  EXPECT_TRUE(response.ParseFromString(reply.bytes));
  return response;
}

// Walks one seat through its life, each step using the result of the one before: list the product,
// assign the member, read the seat back, remove it by the id just read, and list again. The stores
// are seeded before the service starts.
TEST_F(ServiceGrpcTest, AMembershipSeatFromListingToRemoval) {
  SqlAdmin sql;
  MongoAdmin mongo;
  testing::EnsureServiceCatalogue(sql);
  const Product product =
      MakeProduct(sql, {.product_type = "大会员",
                        .filter = R"({"level": 4, "comboId": 0, "payCycle": 3, "serversId": "30"})",
                        .start = "2025-01-01 00:00:00",
                        .end = "2030-12-31 23:59:59"});
  const int64_t member =
      sql.Exec("INSERT INTO quorvane_user (ent_id, name, phone, mail) VALUES (" +
               std::to_string(product.ent_id) + ", '陈静', '13900002001', 'chenjing@example.com')");
  // Starting from 0 makes both later values, 4 after assigning and -2 after removal, visible as
  // changes made by the calls.
  mongo.PutMember(product.user_id, R"({"i_member_status": 0})");

  StoreBackedService service;
  RawClient client(service.listen_on());
  // Opened before the first call so that the cache commands of the assignment are not missed.
  RedisMonitor monitor;

  BuyProductListReq products;
  products.set_entid(product.ent_id);
  const auto listed = Decode<BuyProductListResp>(
      client.Call("/Corvex/buyProductList", products.SerializeAsString()));
  ASSERT_EQ(listed.data_size(), 1);
  EXPECT_EQ(listed.data(0).wait_empower_id(), product.wait_empower_id);
  EXPECT_EQ(listed.data(0).product_type(), "大会员");

  AddUsePersonReq assign;
  assign.set_wait_empower_id(product.wait_empower_id);
  assign.set_ent_user_id(member);
  assign.set_entid(product.ent_id);
  const RawReply assigned = client.Call("/Corvex/addUsePerson", assign.SerializeAsString());
  EXPECT_EQ(assigned.code, grpc::StatusCode::OK) << assigned.message;
  // Compared as raw bytes to pin the wire form: 1a is field 3, length-delimited, 02 its length, 08
  // is field 1 as a varint, and 01 its value. An extra field in the reply would fail here, though
  // a parsed check might overlook it.
  EXPECT_EQ(assigned.bytes, std::string("\x1a\x02\x08\x01", 4));
  // The extended JSON shows the stored type as well as the value, so a 4 written as a double or a
  // 64-bit integer would fail. The 4 equals the level in the product's filter.
  EXPECT_EQ(mongo.Field(product.user_id, "i_member_status").json,
            R"({ "v" : { "$numberInt" : "4" } })");
  // The three columns are joined into one text so that a single comparison covers the row. The
  // leading 30 matches serversId in the filter.
  EXPECT_EQ(sql.Value("SELECT CONCAT_WS(' ', s_serviceid, i_frequency, i_status) FROM "
                      "bigmember_service_user WHERE s_userid = '" +
                      product.user_id + "'"),
            "30 5 0");
  // Thirteen is what one RedisDel (7) and one ClearBigVipUserPower (6) send together. The removal
  // below expects 13 again, not 26, so each collection covers only the commands since the last.
  EXPECT_EQ(monitor.CollectMentioning(product.user_id).size(), 13u);

  UsePersonListReq holders;
  holders.set_wait_empower_id(product.wait_empower_id);
  const auto seats =
      Decode<UsePersonListResp>(client.Call("/Corvex/usePersonList", holders.SerializeAsString()));
  ASSERT_EQ(seats.data_size(), 1);
  EXPECT_EQ(seats.data(0).name(), "陈静");
  EXPECT_EQ(seats.data(0).email(), "chenjing@example.com");
  EXPECT_EQ(seats.data(0).phone(), "13900002001");

  DelUsePersonReq remove;
  // Removal takes the id of the seat, not of the product or the member, and the holder list is
  // where this test gets it.
  remove.set_quorvane_power_id(seats.data(0).quorvane_power_id());
  const RawReply removed = client.Call("/Corvex/delUsePerson", remove.SerializeAsString());
  EXPECT_EQ(removed.bytes, std::string("\x1a\x02\x08\x01", 4));
  EXPECT_EQ(mongo.Field(product.user_id, "i_member_status").json,
            R"({ "v" : { "$numberInt" : "-2" } })");
  EXPECT_EQ(monitor.CollectMentioning(product.user_id).size(), 13u);
  const auto after =
      Decode<UsePersonListResp>(client.Call("/Corvex/usePersonList", holders.SerializeAsString()));
  EXPECT_EQ(after.data_size(), 0);
}

}  // namespace
}  // namespace corvex
