// An operation runs on a task of its own, which shares its loop thread with
// other calls' tasks: its lines must still carry its own call's trace id, as
// they would on the call's own thread, also after it waited.
#include <google/protobuf/empty.pb.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "framework/interceptors/interceptors.h"
#include "framework/log/log.h"
#include "lib/task/group.h"
#include "lib/task/wait.h"
#include "tests/support/scratch.h"

namespace corvex::framework {
namespace {

TEST(TimeoutLogTest, TheOperationsLinesCarryTheCallsTraceIdAcrossWaits) {
  testing::TempDir dir;
  log::LogOptions options;
  options.Mode = "file";
  options.Path = dir.path();
  ASSERT_EQ(log::Setup(options), std::nullopt);

  task::Group operations;
  const Chain chain({interceptors::NewTimeoutInterceptor(std::chrono::hours(1))}, &operations);
  const MethodHandler handler = [](Call&) {
    log::Info("seat read");
    // Other calls' tasks run on this thread meanwhile.
    task::SleepUntil(task::Clock::now() + std::chrono::milliseconds(20));
    log::Info("seat written");
    return grpc::Status::OK;
  };
  constexpr int kCalls = 8;
  std::vector<std::shared_ptr<Call>> calls;
  for (int i = 0; i < kCalls; ++i) {
    auto call = std::make_shared<Call>("/Corvex/AddUsePerson", &handler,
                                       std::make_unique<google::protobuf::Empty>(),
                                       Call::Clock::time_point::max(), Call::Metadata{});
    call->trace_id = "4bf92f3577b34da6a3ce929d0e0e47" + std::to_string(10 + i);
    call->span_id = "00f067aa0ba902" + std::to_string(10 + i);
    calls.push_back(call);
    chain.Start(call, [](Outcome) {});
  }
  ASSERT_TRUE(operations.WaitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  log::Close();

  std::ifstream file(dir.path() + "/access.log");
  std::map<std::string, std::vector<std::string>> by_trace;
  for (std::string line; std::getline(file, line);) {
    const auto logged = nlohmann::json::parse(line);
    const std::string trace = logged.value("trace", "");
    EXPECT_EQ(logged.value("span", "").substr(14), trace.substr(30)) << line;
    by_trace[trace].push_back(logged.value("content", ""));
  }
  ASSERT_EQ(by_trace.size(), static_cast<size_t>(kCalls));
  for (const auto& call : calls) {
    EXPECT_EQ(by_trace[call->trace_id], (std::vector<std::string>{"seat read", "seat written"}))
        << call->trace_id;
  }
}

}  // namespace
}  // namespace corvex::framework
