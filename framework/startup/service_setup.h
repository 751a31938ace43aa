// Everything the server does beside answering calls, set up from the
// configuration: the framework logger (Log, with Name as the default service
// name); the metrics endpoint (Prometheus); tracing export (Telemetry) and call
// statistics (MetricsUrl), whose interceptors join the chain; and publication
// in the registry (Etcd) through the server's start and stop hooks.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "framework/config/settings.h"
#include "framework/server/server.h"
#include "framework/startup/interceptor_list.h"

namespace corvex::framework {

// What the setup started for one server, kept alive by the server's hooks.
struct Observers {
  ObservabilityInterceptors interceptors;
  std::shared_ptr<void> metrics_endpoint;
  std::shared_ptr<void> exporter;  // flushed one second after SIGTERM
  std::shared_ptr<void> stats;
};

// Sets up, in this order, the logger, the metrics endpoint, trace export and
// call statistics, stopping at the first that cannot start (for example the
// log files cannot be created or the metrics port is taken) with its error
// text. The logger comes first so that it is the one reported when several
// settings are wrong.
std::optional<std::string> SetUpService(const config::ServerSettings& c, Observers& out);

// Hands what SetUpService started to the server's stop hooks, and publishes
// the server in the registry (Etcd) through its start and stop hooks.
void AttachService(const config::ServerSettings& c, const Observers& observers, RpcServer& server);

// Publishes the operations' limit, live count and refusals on the process's
// metrics.
void RegisterOperationMetrics(std::shared_ptr<const OperationCounts> counts);
// rpc_server_connections*: connections open and what they hold.
void RegisterConnectionMetrics(std::shared_ptr<const ConnectionUsage> budget);

}  // namespace corvex::framework
