/*
 * Parses and writes W3C traceparent headers, generates random trace and span ids, and decides from
 * a trace id whether a trace is sampled. Parsing validates each part before a TraceParent is
 * built, so accepted ids are lowercase hex and not all zero. The only lasting state is one random
 * generator per thread.
 */
#include "framework/observability/trace_context.h"

#include <cstdint>
#include <random>

namespace corvex::framework::observability {
namespace {

bool IsLowerHex(std::string_view text) {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool AllZero(std::string_view text) {
  return text.find_first_not_of('0') == std::string_view::npos;
}

// Expects a lowercase hex digit: 'b' gives 11. Other characters give meaningless values.
int HexValue(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

std::string RandomHex(int bytes) {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(static_cast<size_t>(bytes) * 2);
  while (static_cast<int>(out.size()) < bytes * 2) {
    uint64_t value = generator();
    // Each 64-bit draw yields up to 16 digits, so a trace id takes two draws and a span id one.
    for (int i = 0; i < 16 && static_cast<int>(out.size()) < bytes * 2; ++i, value >>= 4) {
      out += kDigits[value & 0xf];
    }
  }
  return out;
}

}  // namespace

std::optional<TraceParent> ParseTraceParent(std::string_view header) {
  // version(2) - trace id(32) - span id(16) - flags(2)
  constexpr size_t kLength = 55;
  // The length test comes first so that the fixed positions exist.
  if (header.size() < kLength || header[2] != '-' || header[35] != '-' || header[52] != '-') {
    return std::nullopt;
  }
  const std::string_view version = header.substr(0, 2);
  const std::string_view trace_id = header.substr(3, 32);
  const std::string_view span_id = header.substr(36, 16);
  const std::string_view flags = header.substr(53, 2);
  if (!IsLowerHex(version) || version == "ff") return std::nullopt;
  // Version 00 must be exactly 55 characters; other versions may carry more after a further '-'.
  if (version == "00" && header.size() != kLength) return std::nullopt;
  if (header.size() > kLength && header[kLength] != '-') return std::nullopt;
  if (!IsLowerHex(trace_id) || AllZero(trace_id)) return std::nullopt;
  if (!IsLowerHex(span_id) || AllZero(span_id)) return std::nullopt;
  if (!IsLowerHex(flags)) return std::nullopt;
  // Only the lowest flag bit counts: "03" is sampled, "02" is not.
  return TraceParent{std::string(trace_id), std::string(span_id), (HexValue(flags[1]) & 1) != 0};
}

std::string FormatTraceParent(const TraceParent& parent) {
  return "00-" + parent.trace_id + "-" + parent.span_id + (parent.sampled ? "-01" : "-00");
}

std::string NewTraceId() { return RandomHex(16); }
std::string NewSpanId() { return RandomHex(8); }

bool SampleTrace(std::string_view trace_id, double ratio) {
  if (ratio >= 1) return true;
  if (ratio <= 0) return false;
  // The last 16 hex digits as a number below 2^63, compared with ratio * 2^63.
  uint64_t value = 0;
  for (const char c : trace_id.substr(trace_id.size() >= 16 ? trace_id.size() - 16 : 0)) {
    value = (value << 4) | static_cast<uint64_t>(HexValue(c));
  }
  value >>= 1;
  // Compared as integers: near the bound a double cannot tell neighbouring
  // ids apart, and services deciding the same trace must agree exactly.
  const auto bound = static_cast<uint64_t>(ratio * 9223372036854775808.0);
  return value < bound;
}

}  // namespace corvex::framework::observability
