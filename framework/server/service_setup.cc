#include "framework/server/service_setup.h"

namespace corvex::framework {

std::optional<std::string> SetUpService(const config::ServerSettings& c, RpcServer& server) {
  // TODO(coordinator): logger from c.Log, metrics endpoint, tracing (with a
  // delayed stop hook to flush), statistics, and the registry's Publish and
  // Revoke as start and stop hooks when c.Etcd.Hosts and c.Etcd.Key are set.
  (void)c;
  (void)server;
  return std::nullopt;
}

}  // namespace corvex::framework
