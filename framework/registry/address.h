// The address a service publishes in the registry.
//
// A service that listens on every interface ("0.0.0.0:8080" or ":8080")
// cannot publish that address: other machines need one they can dial. Such a
// host is replaced by the pod's address (POD_IP) or, outside a pod, by the
// machine's first non-loopback IPv4 address. A concrete host is kept.
#pragma once

#include <string>
#include <string_view>

namespace corvex::framework::registry {

// Pure: `listen_on` with an empty or "0.0.0.0" host replaced by `host`.
// Everything after the last ':' is the port and is kept as written.
std::string ReplaceAnyHost(std::string_view listen_on, std::string_view host);

// The machine's first non-loopback IPv4 address, or "127.0.0.1" when it has none.
std::string InternalIPv4();

// `listen_on` as the registry should carry it: the wildcard host replaced by
// the POD_IP environment variable when set, else by InternalIPv4().
std::string PublishedAddress(std::string_view listen_on);

}  // namespace corvex::framework::registry
