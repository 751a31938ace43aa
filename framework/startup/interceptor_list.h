// The server's interceptors and their order. This is the one place that
// states the order; the other headers and the docs point here.
//
// Outermost first, as BuildInterceptors makes them from the configuration:
//   tracing          always
//   panic recovery   always
//   call statistics  always
//   metrics          always
//   circuit breaker  always
//   load shedding    when CpuThreshold > 0; a pass-through outside mode pro
//   time-out         when Timeout > 0
//   authentication   when Auth is set
// ("Always" as start-up builds the server: it makes tracing, statistics and
// metrics for every server; a null one in ObservabilityInterceptors is left
// out.)
//
// Recovery sits outside the interceptors that follow it and the operation,
// because a failure raised there travels outwards as a C++ exception until
// recovery answers it. The metrics interceptor sits outside the breaker and
// shedding, so it counts the calls they refuse. Authentication is the only
// one that waits (on the credential store), so the chain runs it with the
// operation on the operation's task and all the others where the call starts
// (framework/call/interceptor.h).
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
