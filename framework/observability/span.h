// One finished server span, as the exporter sends it.
#pragma once

#include <cstdint>
#include <string>

namespace corvex::framework::observability {

struct Span {
  std::string trace_id;        // 32 hex digits
  std::string span_id;         // 16 hex digits
  std::string parent_span_id;  // empty for a root span
  std::string name;            // the method label, "/Corvex/AddUsePerson"
  int64_t start_unix_nanos = 0;
  int64_t end_unix_nanos = 0;
  int grpc_code = 0;           // grpc::StatusCode
  std::string grpc_code_name;  // "OK", "DEADLINE_EXCEEDED", ...
  std::string status_message;  // the answer's message when it failed
};

}  // namespace corvex::framework::observability
