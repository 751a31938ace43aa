// The server's interceptors, outermost first, as the configuration asks for
// them: tracing, panic recovery, call statistics, metrics and circuit breaker
// always; then adaptive load shedding when CpuThreshold > 0 (a pass-through
// outside mode pro), the per-call time-out when Timeout > 0 and
// authentication when Auth is set.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "framework/call/interceptor.h"
#include "framework/config/settings.h"
#include "framework/interceptors/interceptors.h"

namespace corvex::framework {

// The interceptors that observability made for this server; a null one is
// left out of the chain.
struct ObservabilityInterceptors {
  std::shared_ptr<Interceptor> tracing;
  std::shared_ptr<Interceptor> stats;
  std::shared_ptr<Interceptor> metrics;
};

// What load shedding reads from the machine: the process's CPU usage in per
// mille and the clock. Empty members read the real ones; tests set them, so
// that whether a call is shed does not depend on the machine they run on.
struct SheddingReadings {
  std::function<int64_t()> cpu;
  interceptors::NowFunction now;
};

std::vector<std::shared_ptr<Interceptor>> BuildInterceptors(
    const config::ServerSettings& c, const ObservabilityInterceptors& observed,
    SheddingReadings readings = {});

// The credential store of authentication, from the Redis and StrictControl keys.
interceptors::AuthOptions AuthOptionsOf(const config::ServerSettings& c);

}  // namespace corvex::framework
