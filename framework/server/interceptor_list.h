// The server's interceptors, outermost first, as the configuration asks for
// them: tracing, panic recovery, call statistics, metrics and circuit breaker
// always; then adaptive load shedding when CpuThreshold > 0, the per-call
// time-out when Timeout > 0 and authentication when Auth is set.
#pragma once

#include <memory>
#include <vector>

#include "framework/config/settings.h"
#include "framework/server/interceptor.h"

namespace corvex::framework {

std::vector<std::shared_ptr<Interceptor>> BuildInterceptors(const config::ServerSettings& c);

}  // namespace corvex::framework
