/*
 * Splits a listen address at its last colon, swaps a wildcard host for one that can be dialled and
 * puts the port back. PublishedAddress picks the replacement, scanning the network interfaces only
 * when POD_IP gives none.
 */
#include "framework/registry/address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdlib>

namespace corvex::framework::registry {

std::string ReplaceAnyHost(std::string_view listen_on, std::string_view host) {
  const auto colon = listen_on.rfind(':');
  const std::string_view listen_host =
      colon == std::string_view::npos ? listen_on : listen_on.substr(0, colon);
  if (!listen_host.empty() && listen_host != "0.0.0.0") return std::string(listen_on);
  std::string out(host);
  if (colon != std::string_view::npos) out += listen_on.substr(colon);
  return out;
}

std::string InternalIPv4() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "127.0.0.1";
  std::string found = "127.0.0.1";
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // getifaddrs may list an interface with a null address.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    if ((it->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET_ADDRSTRLEN];
    const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
    found = text;
    // Leaves the loop rather than the function, so that the list is freed below.
    break;
  }
  freeifaddrs(list);
  return found;
}

std::string PublishedAddress(std::string_view listen_on) {
  const char* pod_ip = std::getenv("POD_IP");
  if (pod_ip != nullptr && *pod_ip != '\0') return ReplaceAnyHost(listen_on, pod_ip);
  return ReplaceAnyHost(listen_on, InternalIPv4());
}

}  // namespace corvex::framework::registry
