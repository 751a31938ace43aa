// The names of gRPC status codes as metrics, spans and statistics carry them.
#pragma once

#include <grpcpp/support/status.h>

#include <string_view>

namespace corvex::framework::observability {

// "OK", "DEADLINE_EXCEEDED", ...
std::string_view GrpcCodeName(grpc::StatusCode code);

}  // namespace corvex::framework::observability
