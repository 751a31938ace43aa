// Server reflection (grpc.reflection.v1alpha.ServerReflection), which lets
// development tools such as grpcurl list the services and learn their
// messages without the .proto files. The call is a stream in which every
// request message gets exactly one response message, so the transport hands
// each message here and sends back what comes out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvex::framework::internal {

// The full name of the reflection service itself.
inline constexpr std::string_view kReflectionService = "grpc.reflection.v1alpha.ServerReflection";

// Answers one serialized ServerReflectionRequest with a serialized
// ServerReflectionResponse; nullopt when the bytes are no request. `services`
// holds the full names of the services served (reflection's own included), in
// the order to list them. Files and symbols come from protobuf's generated
// pool, so a service is described when its generated code is linked in.
// Unknown names are answered with an error_response (NOT_FOUND), not a
// failed call. Thread-safe: the generated pool is.
std::optional<std::string> AnswerReflection(std::string_view request,
                                            const std::vector<std::string>& services);

}  // namespace corvex::framework::internal
