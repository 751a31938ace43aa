// Opens a server span around every call.
//
// The span continues the caller's W3C "traceparent" when the call carries a
// valid one (its sampled flag decides); otherwise a new trace starts and is
// sampled at `sampler`. The ids are set on the call (call->trace_id,
// call->span_id) and on the thread's log TraceScope, so every log line of the
// call carries them whether or not the span is exported. Sampled spans go to
// the exporter, if there is one, with the method label and the final status.
//
// Thread-safe; shares the exporter with whoever flushes it at stop.
#pragma once

#include <memory>

#include "framework/call/interceptor.h"
#include "framework/observability/span_exporter.h"

namespace corvex::framework::observability {

// `exporter` may be null: ids are still made and logged, nothing is sent.
std::shared_ptr<Interceptor> NewTracingInterceptor(std::shared_ptr<SpanExporter> exporter,
                                                   double sampler);

}  // namespace corvex::framework::observability
