// Call statistics POSTed to MetricsUrl by the reporter.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "framework/call/testing/make_call.h"
#include "framework/observability/observability.h"
#include "framework/observability/testing/collector.h"

namespace corvex::framework::observability {
namespace {

using ::corvex::framework::testing::MakeCall;
using testing::Collector;

// Counts of one method, added up over several reports.
struct Totals {
  int64_t count = 0;
  int64_t errors = 0;
};

// A method's first appearance starts from zero through operator[]; four calls reported as 3 in one
// post and 1 in the next give count 4.
std::map<std::string, Totals> Sum(const std::vector<Collector::Post>& posts) {
  std::map<std::string, Totals> totals;
  for (const auto& post : posts) {
    const auto report = nlohmann::json::parse(post.body);
    for (const auto& method : report["methods"]) {
      totals[method["method"]].count += method["count"].get<int64_t>();
      totals[method["method"]].errors += method["errors"].get<int64_t>();
    }
  }
  return totals;
}

TEST(StatsReportTest, PostsPerMethodSummariesEachInterval) {
  // Declared before the reporter and so destroyed after it: the server still answers while the
  // reporter's thread finishes.
  Collector collector;
  auto [reporter, error] =
      StartStatsReporter({"corvex.rpc", collector.url("/stats"), std::chrono::milliseconds(200)});
  ASSERT_TRUE(reporter) << error;
  const Chain chain({NewStatsInterceptor(*reporter)});
  const MethodHandler ok = [](Call&) { return grpc::Status::OK; };
  // A status other than OK, so this call must show up in errors as well as in count.
  const MethodHandler denied = [](Call&) {
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "access denied");
  };
  for (int i = 0; i < 4; ++i) chain.Run(MakeCall(ok, "/Corvex/BuyProductList"));
  chain.Run(MakeCall(denied, "/Corvex/AddUsePerson"));

  // Calls may straddle two windows: add the windows up until all are seen.
  const auto posts = collector.WaitFor([](const std::vector<Collector::Post>& posts) {
    const auto totals = Sum(posts);
    // The count() checks come first because at() throws for a method that has not been reported
    // yet.
    return totals.count("/Corvex/BuyProductList") &&
           totals.at("/Corvex/BuyProductList").count == 4 && totals.count("/Corvex/AddUsePerson") &&
           totals.at("/Corvex/AddUsePerson").count == 1;
  });
  // WaitFor also returns on timeout, so the totals are checked again here. The size assertion
  // stops the test when nothing arrived, before posts[0] is read.
  const auto totals = Sum(posts);
  ASSERT_EQ(totals.size(), 2u);
  EXPECT_EQ(totals.at("/Corvex/BuyProductList").count, 4);
  EXPECT_EQ(totals.at("/Corvex/BuyProductList").errors, 0);
  EXPECT_EQ(totals.at("/Corvex/AddUsePerson").count, 1);
  EXPECT_EQ(totals.at("/Corvex/AddUsePerson").errors, 1);
  EXPECT_EQ(posts[0].path, "/stats");
  const auto first = nlohmann::json::parse(posts[0].body);
  EXPECT_EQ(first["name"], "corvex.rpc");
  // The configured interval of 200 ms in seconds, not a measured duration.
  EXPECT_DOUBLE_EQ(first["window_seconds"].get<double>(), 0.2);
}

// An unusable URL must fail at start and be quoted in the message. No reporter is created, so the
// 60 s interval never runs.
TEST(StatsReportTest, BadMetricsUrlIsAnError) {
  auto [reporter, error] =
      StartStatsReporter({"corvex.rpc", "ftp://stats", std::chrono::seconds(60)});
  EXPECT_FALSE(reporter);
  EXPECT_NE(error.find("ftp://stats"), std::string::npos);
}

}  // namespace
}  // namespace corvex::framework::observability
