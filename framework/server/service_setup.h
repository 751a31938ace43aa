// Everything the server does beside answering calls, set up from the
// configuration: the framework logger (Log, with Name as the default service
// name), switching load shedding off in modes dev, test, rt and pre, the
// metrics endpoint (Prometheus), tracing (Telemetry), statistics reporting
// (MetricsUrl) and publication in the registry (Etcd) through the server's
// start and stop hooks.
#pragma once

#include <optional>
#include <string>

#include "framework/config/settings.h"
#include "framework/server/server.h"

namespace corvex::framework {

// The error text when something cannot be set up (for example the log files
// cannot be created); the server is then not used.
std::optional<std::string> SetUpService(const config::ServerSettings& c, RpcServer& server);

}  // namespace corvex::framework
