// Everything the server does beside answering calls, set up from the
// configuration: tracing export (Telemetry) and call statistics (MetricsUrl),
// whose interceptors join the chain; the framework logger (Log, with Name as
// the default service name); the metrics endpoint (Prometheus); and
// publication in the registry (Etcd) through the server's start and stop
// hooks.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "framework/config/settings.h"
#include "framework/server/interceptor_list.h"
#include "framework/server/server.h"

namespace corvex::framework {

// What observation made for one server, kept alive by the server's hooks.
struct Observers {
  ObservabilityInterceptors interceptors;
  std::shared_ptr<void> exporter;  // flushed one second after SIGTERM
  std::shared_ptr<void> stats;
};

// Starts trace export and statistics; the error text when either cannot start.
std::optional<std::string> StartObservers(const config::ServerSettings& c, Observers& out);

// The error text when something cannot be set up (for example the log files
// cannot be created or the metrics port is taken); the server is then not used.
std::optional<std::string> SetUpService(const config::ServerSettings& c, const Observers& observers,
                                        RpcServer& server);

}  // namespace corvex::framework
