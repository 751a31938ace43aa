// Pure: batches of spans in the collectors' JSON formats.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "framework/observability/span.h"

namespace corvex::framework::observability {

// Zipkin v2: a JSON list of SERVER spans, times in microseconds.
std::string ZipkinJson(const std::vector<Span>& spans, std::string_view service_name);

// OTLP/HTTP JSON (ExportTraceServiceRequest): one resource with service.name,
// ids in hex, times in nanoseconds as decimal strings.
std::string OtlpJson(const std::vector<Span>& spans, std::string_view service_name);

}  // namespace corvex::framework::observability
