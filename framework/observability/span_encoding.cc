/*
 * Turns batches of finished spans into request bodies for trace collectors, in Zipkin v2 or OTLP
 * form. Both encoders build one JSON object per span in batch order, leave the parent key out for
 * a root span and serialize the finished tree through Dump. They keep no state between calls.
 */
#include "framework/observability/span_encoding.h"

#include <nlohmann/json.hpp>

namespace corvex::framework::observability {
namespace {

using Json = nlohmann::ordered_json;

// Indent -1 gives compact output. The replace handler swaps invalid UTF-8, say in a status
// message, for U+FFFD; the default handler would throw and lose the whole batch.
std::string Dump(const Json& json) {
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The value must already be wrapped in its OTLP type, such as {"stringValue": "grpc"}.
Json OtlpAttribute(std::string_view key, Json value) {
  return Json{{"key", key}, {"value", std::move(value)}};
}

}  // namespace

std::string ZipkinJson(const std::vector<Span>& spans, std::string_view service_name) {
  Json list = Json::array();
  for (const Span& span : spans) {
    Json tags = {{"rpc.system", "grpc"},
                 {"rpc.method", span.name},
                 {"rpc.grpc.status_code", std::to_string(span.grpc_code)}};
    if (span.grpc_code != 0) tags["error"] = span.grpc_code_name + ": " + span.status_message;
    Json item = {{"traceId", span.trace_id}, {"id", span.span_id}};
    if (!span.parent_span_id.empty()) item["parentId"] = span.parent_span_id;
    item["name"] = span.name;
    item["kind"] = "SERVER";
    item["timestamp"] = span.start_unix_nanos / 1000;
    // Integer division makes an 800 ns span 0 microseconds, so the result is raised to at least 1;
    // 2,000,000 ns gives 2000.
    item["duration"] = std::max<int64_t>(1, (span.end_unix_nanos - span.start_unix_nanos) / 1000);
    item["localEndpoint"] = {{"serviceName", service_name}};
    item["tags"] = std::move(tags);
    list.push_back(std::move(item));
  }
  return Dump(list);
}

std::string OtlpJson(const std::vector<Span>& spans, std::string_view service_name) {
  constexpr int kSpanKindServer = 2;
  constexpr int kStatusOk = 1;
  constexpr int kStatusError = 2;
  Json items = Json::array();
  for (const Span& span : spans) {
    Json item = {{"traceId", span.trace_id}, {"spanId", span.span_id}};
    if (!span.parent_span_id.empty()) item["parentSpanId"] = span.parent_span_id;
    item["name"] = span.name;
    item["kind"] = kSpanKindServer;
    // Decimal strings keep all digits: present-day nanosecond times exceed 2^53, beyond which
    // readers that parse JSON numbers as doubles round them.
    item["startTimeUnixNano"] = std::to_string(span.start_unix_nanos);
    item["endTimeUnixNano"] = std::to_string(span.end_unix_nanos);
    item["attributes"] = Json::array({
        OtlpAttribute("rpc.system", {{"stringValue", "grpc"}}),
        OtlpAttribute("rpc.method", {{"stringValue", span.name}}),
        OtlpAttribute("rpc.grpc.status_code", {{"intValue", std::to_string(span.grpc_code)}}),
    });
    // OTLP has its own status codes, so every failing gRPC code becomes 2; the exact code stays in
    // the attributes.
    Json status = {{"code", span.grpc_code == 0 ? kStatusOk : kStatusError}};
    if (span.grpc_code != 0) status["message"] = span.grpc_code_name + ": " + span.status_message;
    item["status"] = std::move(status);
    items.push_back(std::move(item));
  }
  Json resource = {{"attributes",
                    Json::array({OtlpAttribute("service.name", {{"stringValue", service_name}})})}};
  // The service name sits once on the resource, and all spans of the batch share one scope beneath
  // it.
  Json scope_spans =
      Json::array({Json{{"scope", {{"name", "corvex"}}}, {"spans", std::move(items)}}});
  Json request = {{"resourceSpans", Json::array({Json{{"resource", std::move(resource)},
                                                      {"scopeSpans", std::move(scope_spans)}}})}};
  return Dump(request);
}

}  // namespace corvex::framework::observability
