// The server's interceptors, outermost first, as the configuration asks for
// them: tracing, panic recovery, call statistics, metrics and circuit breaker
// always; then adaptive load shedding when CpuThreshold > 0 (a pass-through
// outside mode pro), the per-call time-out when Timeout > 0 and
// authentication when Auth is set.
#pragma once

#include <memory>
#include <vector>

#include "framework/config/settings.h"
#include "framework/interceptors/interceptors.h"
#include "framework/server/interceptor.h"

namespace corvex::framework {

// The interceptors that observability made for this server; a null one is
// left out of the chain.
struct ObservabilityInterceptors {
  std::shared_ptr<Interceptor> tracing;
  std::shared_ptr<Interceptor> stats;
  std::shared_ptr<Interceptor> metrics;
};

std::vector<std::shared_ptr<Interceptor>> BuildInterceptors(
    const config::ServerSettings& c, const ObservabilityInterceptors& observed);

// The credential store of authentication, from the Redis and StrictControl keys.
interceptors::AuthOptions AuthOptionsOf(const config::ServerSettings& c);

}  // namespace corvex::framework
