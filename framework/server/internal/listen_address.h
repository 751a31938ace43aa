// Why the listen address, as the configuration writes it (host:port, an
// empty host meaning every interface), cannot be listened on.
#pragma once

#include <string>
#include <string_view>

namespace corvex::framework::internal {

// Why listen_on cannot be listened on, found by trying it once more after
// the listener failed: "listen tcp 127.0.0.1:8080: bind: address already in
// use" and the like.
std::string DescribeListenFailure(std::string_view listen_on);

}  // namespace corvex::framework::internal
