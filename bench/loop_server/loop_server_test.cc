// grpc++'s own client against LoopServer: the captured bytes come back with
// OK over HTTP/2 as grpc++ speaks it, and what the server cannot answer gets
// the status a gRPC server gives.
#include "bench/loop_server/loop_server.h"

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "rpc/pb/corvex.pb.h"
#include "tests/support/raw_client.h"
#include "tests/support/scratch.h"

namespace corvex::bench {
namespace {

std::string Json(const google::protobuf::Message& message) {
  std::string json;
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(message, &json).ok());
  return json;
}

std::string ListingRequest(int64_t ent_id) {
  BuyProductListReq request;
  request.set_entid(ent_id);
  return request.SerializeAsString();
}

class LoopServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Far past one HTTP/2 flow-control window and one DATA frame, so that
    // the answer must wait for the caller's window updates and the trailers
    // must still follow the last byte.
    for (int i = 0; i < 20000; ++i) {
      BuyProductList* row = large_->add_data();
      row->set_wait_empower_id(100000 + i);
      row->set_product_type("seat");
      row->set_use_count(i % 7);
      row->set_end_time("2026-12-31 23:59:59");
    }
    small_->add_data()->set_wait_empower_id(42);
    small_->set_error_msg("ok");
    added_->mutable_data()->set_status(1);

    BuyProductListReq keyed;
    keyed.set_entid(7);
    // The method's first answer serves every request nobody captured.
    const std::string file = scratch_->WriteFile(
        "responses.tsv", "buyProductList " + Json(*large_) + "\n" + "buyProductList\t" +
                             Json(keyed) + "\t" + Json(*small_) + "\n" + "delUsePerson " +
                             Json(*added_) + "\n");
    std::string error;
    ASSERT_TRUE(canned_->Load(file, &error)) << error;
    port_ = server_->Start("127.0.0.1:0", &error);
    ASSERT_NE(port_, 0) << error;
  }

  static std::string Target() { return "127.0.0.1:" + std::to_string(port_); }

  // Leaked on purpose: connection tasks may outlive the suite by a moment.
  static inline testing::TempDir* scratch_ = new testing::TempDir;
  static inline CannedResponses* canned_ = new CannedResponses;
  static inline LoopServer* server_ = new LoopServer(*canned_);
  static inline BuyProductListResp* large_ = new BuyProductListResp;
  static inline BuyProductListResp* small_ = new BuyProductListResp;
  static inline AddUsePersonResp* added_ = new AddUsePersonResp;
  static inline int port_ = 0;
};

TEST_F(LoopServerTest, AnswersEachCallWithItsStatusAndBytes) {
  struct Case {
    const char* name;
    std::string path;
    std::string request;
    grpc::StatusCode code;
    std::string bytes;
  };
  const Case cases[] = {
      {"captured answer to its request", "/Corvex/buyProductList", ListingRequest(7),
       grpc::StatusCode::OK, small_->SerializeAsString()},
      {"answer larger than the windows", "/Corvex/buyProductList", ListingRequest(8),
       grpc::StatusCode::OK, large_->SerializeAsString()},
      {"another method", "/Corvex/delUsePerson", "", grpc::StatusCode::OK,
       added_->SerializeAsString()},
      {"method without answers: empty message", "/Corvex/usePersonList", "", grpc::StatusCode::OK,
       ""},
      {"unknown method", "/Corvex/noSuchMethod", "", grpc::StatusCode::UNIMPLEMENTED, ""},
      {"unknown service", "/Other/buyProductList", ListingRequest(7),
       grpc::StatusCode::UNIMPLEMENTED, ""},
      {"undecodable request", "/Corvex/buyProductList", "\xff\xff\xff", grpc::StatusCode::INTERNAL,
       ""},
  };
  const corvex::testing::RawClient client(Target());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const corvex::testing::RawReply reply = client.Call(c.path, c.request);
    EXPECT_EQ(reply.code, c.code) << reply.message;
    EXPECT_EQ(reply.bytes.size(), c.bytes.size());
    EXPECT_TRUE(reply.bytes == c.bytes);
  }
}

// Calls interleaved on one connection: each stream gets its own answer,
// whole, however the frames of the others fall between its own.
TEST_F(LoopServerTest, InterleavedCallsOnOneConnectionEachGetTheirOwnAnswer) {
  const corvex::testing::RawClient client(Target());
  const std::string small = small_->SerializeAsString(), large = large_->SerializeAsString();
  std::vector<std::thread> callers;
  std::vector<int> wrong(8, 0);
  for (size_t t = 0; t < wrong.size(); ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 6; ++i) {
        const bool want_large = (t + static_cast<size_t>(i)) % 3 == 0;
        const auto reply =
            client.Call("/Corvex/buyProductList", ListingRequest(want_large ? 8 : 7));
        if (reply.code != grpc::StatusCode::OK || reply.bytes != (want_large ? large : small)) {
          ++wrong[t];
        }
      }
    });
  }
  for (auto& caller : callers) caller.join();
  for (size_t t = 0; t < wrong.size(); ++t) EXPECT_EQ(wrong[t], 0) << "caller " << t;
}

}  // namespace
}  // namespace corvex::bench
