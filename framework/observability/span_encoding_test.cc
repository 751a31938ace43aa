/*
 * Checks both span encoders by parsing their output again and comparing single fields, so key
 * order and spacing do not matter. Both tests use the pair from TwoSpans: a successful child span,
 * then a failed root span, which together cover the optional parent and error fields.
 */
#include "framework/observability/span_encoding.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace corvex::framework::observability {
namespace {

// The second span is a copy of the first, so trace id, name and times are equal; only its id,
// missing parent and outcome differ. Both last 2 ms.
std::vector<Span> TwoSpans() {
  Span ok;
  ok.trace_id = "4bf92f3577b34da6a3ce929d0e0e4736";
  ok.span_id = "00f067aa0ba902b7";
  ok.parent_span_id = "b7ad6b7169203331";
  ok.name = "/Corvex/AddUsePerson";
  ok.start_unix_nanos = 1'700'000'000'123'456'789;
  ok.end_unix_nanos = 1'700'000'000'125'456'789;
  ok.grpc_code_name = "OK";
  Span failed = ok;
  failed.span_id = "1111111111111111";
  failed.parent_span_id.clear();
  failed.grpc_code = 4;
  failed.grpc_code_name = "DEADLINE_EXCEEDED";
  failed.status_message = "context deadline exceeded";
  return {ok, failed};
}

TEST(SpanEncodingTest, ZipkinV2) {
  const auto json = nlohmann::json::parse(ZipkinJson(TwoSpans(), "corvex.rpc"));
  ASSERT_EQ(json.size(), 2u);
  const auto& ok = json[0];
  EXPECT_EQ(ok["traceId"], "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(ok["id"], "00f067aa0ba902b7");
  EXPECT_EQ(ok["parentId"], "b7ad6b7169203331");
  EXPECT_EQ(ok["name"], "/Corvex/AddUsePerson");
  EXPECT_EQ(ok["kind"], "SERVER");
  // Nanoseconds divided by 1000: the trailing 789 is cut off, not rounded.
  EXPECT_EQ(ok["timestamp"], 1'700'000'000'123'456);
  // 2,000,000 ns between start and end are 2000 microseconds.
  EXPECT_EQ(ok["duration"], 2000);
  EXPECT_EQ(ok["localEndpoint"]["serviceName"], "corvex.rpc");
  EXPECT_EQ(ok["tags"]["rpc.grpc.status_code"], "0");
  EXPECT_FALSE(ok["tags"].contains("error"));
  const auto& failed = json[1];
  // An empty parent id must drop the key altogether, not send an empty string.
  EXPECT_FALSE(failed.contains("parentId"));
  EXPECT_EQ(failed["tags"]["error"], "DEADLINE_EXCEEDED: context deadline exceeded");
}

TEST(SpanEncodingTest, OtlpJson) {
  const auto json = nlohmann::json::parse(OtlpJson(TwoSpans(), "corvex.rpc"));
  const auto& resource = json["resourceSpans"][0];
  EXPECT_EQ(resource["resource"]["attributes"][0]["key"], "service.name");
  EXPECT_EQ(resource["resource"]["attributes"][0]["value"]["stringValue"], "corvex.rpc");
  const auto& spans = resource["scopeSpans"][0]["spans"];
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0]["traceId"], "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(spans[0]["parentSpanId"], "b7ad6b7169203331");
  EXPECT_EQ(spans[0]["name"], "/Corvex/AddUsePerson");
  EXPECT_EQ(spans[0]["kind"], 2);
  // Compared as a string, so a change to a JSON number would fail here.
  EXPECT_EQ(spans[0]["startTimeUnixNano"], "1700000000123456789");
  EXPECT_EQ(spans[0]["endTimeUnixNano"], "1700000000125456789");
  EXPECT_EQ(spans[0]["status"]["code"], 1);
  EXPECT_FALSE(spans[1].contains("parentSpanId"));
  // gRPC code 4 is reported as OTLP's error status 2, while code 0 above becomes 1.
  EXPECT_EQ(spans[1]["status"]["code"], 2);
  EXPECT_EQ(spans[1]["status"]["message"], "DEADLINE_EXCEEDED: context deadline exceeded");
}

}  // namespace
}  // namespace corvex::framework::observability
