// The messages of the standard health protocol (grpc.health.v1), which the
// server answers itself rather than through a registered service. Pure
// functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvex::framework::internal {

// HealthCheckResponse.ServingStatus as the protocol numbers it.
enum HealthStatus : int {
  kHealthUnknown = 0,
  kHealthServing = 1,
  kHealthNotServing = 2,
  kHealthServiceUnknown = 3,
};

// The service name of a HealthCheckRequest ("" asks for the server as a
// whole); nullopt when the bytes are not a valid message. Unknown fields are
// skipped as protobuf does.
std::optional<std::string> DecodeHealthRequest(std::string_view bytes);

// A serialized HealthCheckResponse carrying `status` (a HealthStatus).
std::string EncodeHealthResponse(int status);

}  // namespace corvex::framework::internal
