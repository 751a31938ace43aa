// An operation run on a worker of the chain's pool logs with the call's trace
// id, as it would on the call's own thread.
#include <google/protobuf/empty.pb.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "framework/interceptors/interceptors.h"
#include "framework/log/log.h"
#include "framework/server/worker_pool.h"
#include "tests/support/scratch.h"

namespace corvex::framework {
namespace {

TEST(TimeoutLogTest, TheOperationsLinesCarryTheCallsTraceId) {
  testing::TempDir dir;
  log::LogOptions options;
  options.Mode = "file";
  options.Path = dir.path();
  ASSERT_EQ(log::Setup(options), std::nullopt);

  WorkerPool pool(1);
  const Chain chain({interceptors::NewTimeoutInterceptor(std::chrono::hours(1))}, &pool);
  const MethodHandler handler = [](Call&) {
    log::Info("seat written");
    return grpc::Status::OK;
  };
  auto call = std::make_shared<Call>("/Corvex/AddUsePerson", &handler,
                                     std::make_unique<google::protobuf::Empty>(),
                                     Call::Clock::time_point::max(), Call::Metadata{});
  call->trace_id = "4bf92f3577b34da6a3ce929d0e0e4736";
  call->span_id = "00f067aa0ba902b7";
  EXPECT_TRUE(chain.Run(call).ok());
  log::Close();

  std::ifstream file(dir.path() + "/access.log");
  std::string line;
  ASSERT_TRUE(std::getline(file, line)) << "nothing logged";
  const auto logged = nlohmann::json::parse(line);
  EXPECT_EQ(logged.value("content", ""), "seat written");
  EXPECT_EQ(logged.value("trace", ""), "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(logged.value("span", ""), "00f067aa0ba902b7");
}

}  // namespace
}  // namespace corvex::framework
