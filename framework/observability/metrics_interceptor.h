// Records every call in a MetricsRegistry: its method label, gRPC code and
// latency, calls in flight, and the calls that the load shedder or the
// circuit breaker (which run inside this interceptor:
// framework/startup/interceptor_list.h) refused, known by their fixed
// answers. Thread-safe; the registry must outlive the interceptor.
#pragma once

#include <memory>

#include "framework/call/interceptor.h"
#include "framework/observability/metrics_registry.h"

namespace corvex::framework::observability {

std::shared_ptr<Interceptor> NewMetricsInterceptor(MetricsRegistry& registry = DefaultMetrics());

}  // namespace corvex::framework::observability
