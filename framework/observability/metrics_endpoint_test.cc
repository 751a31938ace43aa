// The metrics interceptor feeding the endpoint, scraped over HTTP.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "framework/call/testing/make_call.h"
#include "framework/observability/observability.h"

namespace corvex::framework::observability {
namespace {

using ::corvex::framework::testing::MakeCall;

// Matches whole lines, so an expected count of 1 is not satisfied by 10. The newline put in front
// lets the first line of the text match too.
bool Has(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Drives calls through a chain that holds just the metrics interceptor, then scrapes the server
// and checks the text. No shedder or breaker runs here: the handlers return the same codes and
// messages those would give.
TEST(MetricsEndpointTest, ServesCountsByMethodAndCode) {
  MetricsRegistry registry("corvex.rpc");
  // Port 0 takes any free port, so parallel test runs do not collide; the client below asks the
  // server which one it got.
  auto [server, error] = StartMetricsServer({"127.0.0.1", 0, "/metrics"}, registry);
  ASSERT_TRUE(server) << error;
  const Chain chain({NewMetricsInterceptor(registry)});

  struct Case {
    const char* method;
    grpc::Status status;
    int times;
  };
  // The messages matter as much as the codes: "service overloaded" with UNKNOWN counts as shed,
  // "circuit breaker is open" with UNAVAILABLE as refused by the breaker.
  const Case cases[] = {
      {"/Corvex/AddUsePerson", grpc::Status::OK, 3},
      {"/Corvex/AddUsePerson",
       {grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded"},
       1},
      {"/Corvex/BuyProductList", {grpc::StatusCode::UNKNOWN, "service overloaded"}, 2},
      {"/Corvex/BuyProductList", {grpc::StatusCode::UNAVAILABLE, "circuit breaker is open"}, 1},
  };
  for (const Case& c : cases) {
    const MethodHandler handler = [&c](Call&) { return c.status; };
    for (int i = 0; i < c.times; ++i) {
      EXPECT_EQ(chain.Run(MakeCall(handler, c.method)).error_code(), c.status.error_code());
    }
  }
  const MethodHandler throwing = [](Call&) -> grpc::Status { throw std::runtime_error("boom"); };
  // The interceptor passes the exception on after recording it, so the caller still sees it while
  // the scrape shows code INTERNAL.
  EXPECT_THROW(chain.Run(MakeCall(throwing, "/Corvex/DelUsePerson")), std::runtime_error);
  // Durations are in seconds: a call of 20 ms adds about 0.02 to the sum.
  const MethodHandler slow = [](Call&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return grpc::Status::OK;
  };
  EXPECT_TRUE(chain.Run(MakeCall(slow, "/Corvex/UsePersonList")).ok());

  httplib::Client client("127.0.0.1", server->port());
  const auto scraped = client.Get("/metrics");
  ASSERT_TRUE(scraped);
  EXPECT_EQ(scraped->status, 200);
  const std::string& text = scraped->body;
  // The duration count for AddUsePerson is 4 because it spans codes: 3 OK and 1 DEADLINE_EXCEEDED.
  // In flight is back to 0, which also shows that the throwing call was taken off the gauge.
  const char* expected[] = {
      R"(rpc_server_requests_code_total{method="/Corvex/AddUsePerson",code="OK"} 3)",
      R"(rpc_server_requests_code_total{method="/Corvex/AddUsePerson",code="DEADLINE_EXCEEDED"} 1)",
      R"(rpc_server_requests_code_total{method="/Corvex/BuyProductList",code="UNKNOWN"} 2)",
      R"(rpc_server_requests_code_total{method="/Corvex/BuyProductList",code="UNAVAILABLE"} 1)",
      R"(rpc_server_requests_code_total{method="/Corvex/DelUsePerson",code="INTERNAL"} 1)",
      R"(rpc_server_request_duration_seconds_count{method="/Corvex/AddUsePerson"} 4)",
      R"(rpc_server_request_duration_seconds_bucket{method="/Corvex/AddUsePerson",le="+Inf"} 4)",
      "rpc_server_shed_calls_total 2",
      "rpc_server_breaker_rejected_calls_total 1",
      "rpc_server_requests_in_flight 0",
      R"(rpc_server_info{name="corvex.rpc"} 1)",
  };
  for (const char* line : expected) EXPECT_TRUE(Has(text, line)) << line << "\n" << text;
  const std::string sum =
      R"(rpc_server_request_duration_seconds_sum{method="/Corvex/UsePersonList"} )";
  const auto at = text.find("\n" + sum);
  ASSERT_NE(at, std::string::npos) << text;
  // `at` is the newline before the line, hence the extra 1; std::stod stops at the newline after
  // the number.
  const double seconds = std::stod(text.substr(at + 1 + sum.size()));
  // The sleep lasts at least 20 ms, which gives the lower bound. The upper one leaves room for a
  // slow machine, yet would catch a sum kept in milliseconds, which would be 20 or more.
  EXPECT_GE(seconds, 0.02);
  EXPECT_LT(seconds, 5);

  const auto elsewhere = client.Get("/other");
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->status, 404);
}

// The first server stays alive while the second asks for its port, so the second bind has to fail,
// with a null server and an error that names the port.
TEST(MetricsEndpointTest, TakenPortIsAnError) {
  MetricsRegistry registry;
  auto [first, error] = StartMetricsServer({"127.0.0.1", 0, "/metrics"}, registry);
  ASSERT_TRUE(first) << error;
  auto [second, second_error] =
      StartMetricsServer({"127.0.0.1", first->port(), "/metrics"}, registry);
  EXPECT_FALSE(second);
  EXPECT_NE(second_error.find(std::to_string(first->port())), std::string::npos) << second_error;
}

}  // namespace
}  // namespace corvex::framework::observability
