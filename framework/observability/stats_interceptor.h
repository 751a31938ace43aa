// Records each call's method label, latency and outcome (any code but OK is
// an error) in a CallStats. Thread-safe; shares the CallStats it is given.
#pragma once

#include <memory>

#include "framework/call/interceptor.h"
#include "framework/observability/call_stats.h"

namespace corvex::framework::observability {

std::shared_ptr<Interceptor> NewStatsInterceptor(std::shared_ptr<CallStats> stats);

}  // namespace corvex::framework::observability
