// W3C trace context: parsing and writing "traceparent", making ids and the
// sampling decision. Pure apart from the random ids.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvex::framework::observability {

struct TraceParent {
  std::string trace_id;  // 32 lower-case hex digits, not all zero
  std::string span_id;   // 16 lower-case hex digits, not all zero: the caller's span
  bool sampled = false;
};

// "00-<trace id>-<span id>-<flags>"; nothing when malformed (then a new
// trace starts). Later versions are read by their first four fields.
std::optional<TraceParent> ParseTraceParent(std::string_view header);
std::string FormatTraceParent(const TraceParent& parent);

std::string NewTraceId();  // 16 random bytes as hex
std::string NewSpanId();   // 8 random bytes as hex

// Whether a new trace is recorded at `ratio` (0..1). The decision depends on
// the trace id alone, so every service sampling at the same ratio agrees.
bool SampleTrace(std::string_view trace_id, double ratio);

}  // namespace corvex::framework::observability
