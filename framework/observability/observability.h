// What the composition root needs to observe the server: the metrics
// endpoint, tracing, call statistics and their interceptors.
//
// Start-up, with the configuration's Name as the default of every name:
//   Prometheus.Host set -> StartMetricsServer; the metrics interceptor always.
//   Telemetry            -> StartTraceExporter (null when Endpoint is empty),
//                           then NewTracingInterceptor with that exporter.
//   always               -> StartStatsReporter (posts only when MetricsUrl is set),
//                           then NewStatsInterceptor.
// Where the interceptors sit in the chain: framework/startup/interceptor_list.h.
// Stop: flush the exporter one second after SIGTERM (SpanExporter::Flush).
// The returned objects own their threads; keep them for the life of the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "framework/call/interceptor.h"
#include "framework/observability/metrics_interceptor.h"
#include "framework/observability/metrics_registry.h"
#include "framework/observability/metrics_server.h"
#include "framework/observability/span_exporter.h"
#include "framework/observability/stats_reporter.h"

namespace corvex::framework::observability {

struct MetricsOptions {
  std::string Host;  // empty: no endpoint
  int64_t Port = 9101;
  std::string Path = "/metrics";
};

struct TraceOptions {
  std::string Name;      // service name in traces
  std::string Endpoint;  // empty: spans are not exported
  double Sampler = 1.0;
  std::string Batcher = "jaeger";  // jaeger, zipkin or grpc
};

// The endpoint serving `registry`, or why it cannot listen.
std::pair<std::unique_ptr<MetricsServer>, std::string> StartMetricsServer(
    const MetricsOptions& options, MetricsRegistry& registry = DefaultMetrics());

// A value read at every scrape, such as a store pool's open connections.
void RegisterGauge(std::string name, std::string help, std::function<double()> value,
                   MetricLabels labels = {});

// The exporter for Telemetry, null (and no error) when Endpoint is empty.
std::pair<std::shared_ptr<SpanExporter>, std::string> StartTraceExporter(
    const TraceOptions& options);

std::shared_ptr<Interceptor> NewTracingInterceptor(const TraceOptions& options,
                                                   std::shared_ptr<SpanExporter> exporter);

std::pair<std::unique_ptr<StatsReporter>, std::string> StartStatsReporter(StatsOptions options);

std::shared_ptr<Interceptor> NewStatsInterceptor(const StatsReporter& reporter);

}  // namespace corvex::framework::observability
