// The listen address in the form the configuration writes it (host:port, an
// empty host meaning every interface) and in the form gRPC wants.
#pragma once

#include <string>
#include <string_view>

namespace corvex::framework::internal {

// ":8080" -> "0.0.0.0:8080"; anything else unchanged.
std::string GrpcListenAddress(std::string_view listen_on);

// Why listen_on cannot be listened on, found by trying it with a plain socket
// after gRPC refused it: "listen tcp 127.0.0.1:8080: bind: address already in
// use" and the like.
std::string DescribeListenFailure(std::string_view listen_on);

}  // namespace corvex::framework::internal
