// Answers for calls whose path matches no registered method.
//
// The texts are those of gRPC's Go server, which the service's callers and
// tools already know: a service nobody registered is "unknown service <s>",
// a registered service without that method "unknown method <m> for service
// <s>", both UNIMPLEMENTED.
#pragma once

#include <grpcpp/support/status.h>

#include <set>
#include <string>
#include <string_view>

namespace corvex::framework::internal {

// The status for a call to path ("/Service/Method"); known holds the full
// names of the registered services.
grpc::Status UnknownPathStatus(std::string_view path,
                               const std::set<std::string, std::less<>>& known);

}  // namespace corvex::framework::internal
