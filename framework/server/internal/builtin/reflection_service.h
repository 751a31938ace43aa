// The reflection service's stream, on the server's transport: each request
// message gets its answer (reflection.h) at once, and the stream ends when
// the caller has asked everything.
//
// Handlers run on their connection's loop.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/server/internal/grpc/call_stream.h"

namespace corvex::framework::internal {

inline constexpr std::string_view kReflectionInfo =
    "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo";

// `services` must outlive the stream: the full names of the services
// served, in the order to list them.
std::unique_ptr<StreamHandler> OpenReflection(const CallStream& stream,
                                              const std::vector<std::string>& services);

}  // namespace corvex::framework::internal
