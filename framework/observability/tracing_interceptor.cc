/*
 * Fixes a call's ids and sampling decision before the rest of the chain runs, then finishes the
 * span when the call completes. The half-filled span travels inside the completion callback, where
 * Finish adds the end time, method and status and queues it. The interceptor's own members are
 * const, so what changes per call lives in locals and in that callback.
 */
#include "framework/observability/tracing_interceptor.h"

#include <chrono>

#include "framework/log/log.h"
#include "framework/observability/grpc_code_name.h"
#include "framework/observability/trace_context.h"

namespace corvex::framework::observability {
namespace {

// Wall-clock time, as spans carry Unix times; a clock step during a call therefore changes the
// span's apparent length.
int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class TracingInterceptor final : public Interceptor {
 public:
  TracingInterceptor(std::shared_ptr<SpanExporter> exporter, double sampler)
      : exporter_(std::move(exporter)), sampler_(sampler) {}

  std::string_view name() const override { return "tracing"; }

  void Intercept(const std::shared_ptr<Call>& call, const Next& next, Done done) override {
    Span span;
    bool sampled;
    const std::string* header = call->FindMetadata("traceparent");
    // A missing header and a malformed one both take the else branch and start a new trace.
    if (auto parent = header != nullptr ? ParseTraceParent(*header) : std::nullopt) {
      span.trace_id = std::move(parent->trace_id);
      span.parent_span_id = std::move(parent->span_id);
      sampled = parent->sampled;
    } else {
      span.trace_id = NewTraceId();
      sampled = SampleTrace(span.trace_id, sampler_);
    }
    span.span_id = NewSpanId();
    call->trace_id = span.trace_id;
    call->span_id = span.span_id;
    log::TraceScope scope(span.trace_id, span.span_id);

    span.start_unix_nanos = UnixNanos();
    // The callback moves `span` and `done` out of itself, so it must run at most once. It holds
    // `call` by shared pointer but `this` as a raw one, so the interceptor must outlive calls in
    // progress.
    next(call, [this, call, span = std::move(span), sampled,
                done = std::move(done)](Outcome outcome) mutable {
      // Runs before `done`, which moves the outcome away.
      Finish(std::move(span), sampled, *call,
             outcome.error ? grpc::Status(grpc::StatusCode::INTERNAL, "uncaught exception")
                           : outcome.status);
      done(std::move(outcome));
    });
  }

 private:
  void Finish(Span span, bool sampled, const Call& call, const grpc::Status& status) {
    if (!sampled || !exporter_) return;
    span.end_unix_nanos = UnixNanos();
    span.name = std::string(call.method());
    span.grpc_code = static_cast<int>(status.error_code());
    span.grpc_code_name = std::string(GrpcCodeName(status.error_code()));
    if (!status.ok()) span.status_message = status.error_message();
    exporter_->Enqueue(std::move(span));
  }

  const std::shared_ptr<SpanExporter> exporter_;
  const double sampler_;
};

}  // namespace

std::shared_ptr<Interceptor> NewTracingInterceptor(std::shared_ptr<SpanExporter> exporter,
                                                   double sampler) {
  return std::make_shared<TracingInterceptor>(std::move(exporter), sampler);
}

}  // namespace corvex::framework::observability
