// Server spans from the tracing interceptor reaching an in-test collector.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "framework/call/testing/make_call.h"
#include "framework/observability/observability.h"
#include "framework/observability/testing/collector.h"
#include "framework/observability/trace_context.h"

namespace corvex::framework::observability {
namespace {

using ::corvex::framework::testing::MakeCall;
using testing::Collector;

constexpr const char* kTrace = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr const char* kParent = "00f067aa0ba902b7";

// The spans of every post, in one list of {trace, id, parent, name, failed}.
struct SeenSpan {
  std::string trace, id, parent, name;
  bool failed;
};

// Flattens both wire formats in post order, then array order. A Zipkin body is a bare array of
// spans and marks failure with an "error" tag; the other format nests the spans, and only its
// first resource and scope are read. A root span has no parent key, so `value` supplies "" where
// `[]` on constant JSON may not be used for a missing key.
std::vector<SeenSpan> Spans(const std::vector<Collector::Post>& posts, bool zipkin) {
  std::vector<SeenSpan> spans;
  for (const auto& post : posts) {
    const auto json = nlohmann::json::parse(post.body);
    if (zipkin) {
      for (const auto& s : json) {
        spans.push_back({s["traceId"], s["id"], s.value("parentId", ""), s["name"],
                         s["tags"].contains("error")});
      }
    } else {
      for (const auto& s : json["resourceSpans"][0]["scopeSpans"][0]["spans"]) {
        // In OTLP, status code 2 means error.
        spans.push_back({s["traceId"], s["spanId"], s.value("parentSpanId", ""), s["name"],
                         s["status"]["code"] == 2});
      }
    }
  }
  return spans;
}

// Runs the same two calls through each batcher, one continuing a caller's trace and one starting
// its own, and compares what arrives at the collector with the ids left on the calls.
TEST(TracingExportTest, ExportsServerSpansThatContinueTheCallersTrace) {
  struct Case {
    const char* batcher;
    std::string endpoint_path;  // appended to the collector's address
    const char* want_path;
  };
  // With no path in the endpoint the spans go to "/v1/traces"; a path that is given is kept. The
  // "grpc" row is also expected to post JSON over HTTP, as the content type check below shows.
  const Case cases[] = {
      {"zipkin", "/api/v2/spans", "/api/v2/spans"},
      {"jaeger", "", "/v1/traces"},
      {"grpc", "/custom/traces", "/custom/traces"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.batcher);
    Collector collector;
    // `Sampler` keeps its default, and the call without a header must still be exported, so the
    // default has to record new traces.
    TraceOptions options;
    options.Name = "corvex.rpc";
    options.Endpoint = collector.url(c.endpoint_path);
    options.Batcher = c.batcher;
    auto [exporter, error] = StartTraceExporter(options);
    ASSERT_TRUE(exporter) << error;
    const Chain chain({NewTracingInterceptor(options, exporter)});

    const MethodHandler ok = [](Call&) { return grpc::Status::OK; };
    const MethodHandler fails = [](Call&) {
      return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded");
    };
    auto continued =
        MakeCall(ok, "/Corvex/AddUsePerson", Call::Clock::time_point::max(),
                 {{"traceparent", std::string("00-") + kTrace + "-" + kParent + "-01"}});
    auto fresh = MakeCall(fails, "/Corvex/UsePersonList");
    EXPECT_TRUE(chain.Run(continued).ok());
    EXPECT_FALSE(chain.Run(fresh).ok());
    // Has to come before the posts are read, because a finished call only queues its span.
    exporter->Flush(std::chrono::seconds(5));

    EXPECT_EQ(continued->trace_id, kTrace);
    EXPECT_EQ(continued->span_id.size(), 16u);
    // The server's span gets an id of its own; the caller's id becomes its parent, as checked on
    // the exported span below.
    EXPECT_NE(continued->span_id, kParent);
    EXPECT_EQ(fresh->trace_id.size(), 32u);
    EXPECT_NE(fresh->trace_id, kTrace);

    const auto posts = collector.posts();
    ASSERT_FALSE(posts.empty());
    EXPECT_EQ(posts[0].path, c.want_path);
    EXPECT_EQ(posts[0].content_type, "application/json");
    const auto spans = Spans(posts, std::string(c.batcher) == "zipkin");
    // Guards the indexing below. The order is that in which the calls finished, so the continued
    // call comes first, even if the spans were split over several posts.
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0].trace, kTrace);
    EXPECT_EQ(spans[0].id, continued->span_id);
    EXPECT_EQ(spans[0].parent, kParent);
    EXPECT_EQ(spans[0].name, "/Corvex/AddUsePerson");
    EXPECT_FALSE(spans[0].failed);
    EXPECT_EQ(spans[1].trace, fresh->trace_id);
    EXPECT_EQ(spans[1].parent, "");
    EXPECT_EQ(spans[1].name, "/Corvex/UsePersonList");
    EXPECT_TRUE(spans[1].failed);
  }
}

// Calls that are not recorded still get their ids, since logging depends on them; only the export
// is left out.
TEST(TracingExportTest, UnsampledCallsGetIdsButNoSpan) {
  Collector collector;
  TraceOptions options;
  options.Endpoint = collector.url("/api/v2/spans");
  options.Batcher = "zipkin";
  options.Sampler = 0;
  auto [exporter, error] = StartTraceExporter(options);
  ASSERT_TRUE(exporter) << error;
  const Chain chain({NewTracingInterceptor(options, exporter)});
  std::string logged_trace;
  const MethodHandler handler = [&](Call& call) {
    logged_trace = call.trace_id;
    return grpc::Status::OK;
  };
  // The caller's decision not to sample wins, and so does a 0 ratio.
  auto declined = MakeCall(handler, "/Corvex/AddUsePerson", Call::Clock::time_point::max(),
                           {{"traceparent", std::string("00-") + kTrace + "-" + kParent + "-00"}});
  auto unsampled = MakeCall(handler, "/Corvex/AddUsePerson");
  chain.Run(declined);
  EXPECT_EQ(declined->trace_id, kTrace);
  // Each run overwrites `logged_trace`, so the comparison below belongs to this second call.
  chain.Run(unsampled);
  EXPECT_EQ(logged_trace, unsampled->trace_id);
  EXPECT_EQ(unsampled->trace_id.size(), 32u);
  // Without the flush, a span queued by mistake could still be waiting and the check for no posts
  // would pass too early.
  exporter->Flush(std::chrono::seconds(5));
  EXPECT_TRUE(collector.posts().empty());
}

// A null exporter comes with two meanings, told apart by the error text: an empty endpoint just
// turns export off and gives no error, while an unusable one is named in the error.
TEST(TracingExportTest, NoEndpointMeansNoExporter) {
  auto [exporter, error] = StartTraceExporter(TraceOptions{});
  EXPECT_FALSE(exporter);
  EXPECT_EQ(error, "");
  TraceOptions bad;
  bad.Endpoint = "ftp://collector";
  auto [none, bad_error] = StartTraceExporter(bad);
  EXPECT_FALSE(none);
  EXPECT_NE(bad_error.find("ftp://collector"), std::string::npos);
}

TEST(TracingExportTest, FullQueueDropsAndCounts) {
  Collector collector;
  SpanExporterOptions options;
  options.endpoint = collector.url();
  // Two spans fit in the queue. The large batch size and the one-hour interval keep the exporter
  // from emptying it during the loop, which would make the number of drops depend on timing.
  options.max_queue = 2;
  options.max_batch = 100;
  options.interval = std::chrono::hours(1);
  auto [exporter, error] = SpanExporter::Start(options);
  ASSERT_TRUE(exporter) << error;
  for (int i = 0; i < 5; ++i) {
    Span span;
    span.trace_id = NewTraceId();
    span.span_id = NewSpanId();
    span.name = "/Corvex/AddUsePerson";
    exporter->Enqueue(span);
  }
  // Five spans into two places: the first two are kept and the other three are counted as dropped,
  // without blocking the caller for room.
  EXPECT_EQ(exporter->dropped(), 3u);
  exporter->Flush(std::chrono::seconds(5));
  const auto posts = collector.posts();
  // Both kept spans fit in one batch of 100, so the flush sends a single post.
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(Spans(posts, false).size(), 2u);
}

}  // namespace
}  // namespace corvex::framework::observability
