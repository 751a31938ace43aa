/*
 * Connects option structs to the metrics, tracing and statistics parts. Each function unpacks its
 * options and forwards to the class or overload that does the work, keeping no state here. The
 * Start functions return an object with an error text, and the interceptor factories then take the
 * exporter or reporter so started.
 */
#include "framework/observability/observability.h"

#include "framework/observability/stats_interceptor.h"
#include "framework/observability/tracing_interceptor.h"

namespace corvex::framework::observability {

std::pair<std::unique_ptr<MetricsServer>, std::string> StartMetricsServer(
    const MetricsOptions& options, MetricsRegistry& registry) {
  return MetricsServer::Start(options.Host, static_cast<int>(options.Port), options.Path, registry);
}

// Registers on the process-wide registry, so the value shows only on endpoints that serve that
// one.
void RegisterGauge(std::string name, std::string help, std::function<double()> value,
                   MetricLabels labels) {
  DefaultMetrics().RegisterGauge(std::move(name), std::move(help), std::move(value),
                                 std::move(labels));
}

std::pair<std::shared_ptr<SpanExporter>, std::string> StartTraceExporter(
    const TraceOptions& options) {
  // No endpoint means tracing is not exported, which is no error: callers must look at the text,
  // not the null pointer, to detect a failure.
  if (options.Endpoint.empty()) return {nullptr, ""};
  SpanExporterOptions exporter;
  exporter.endpoint = options.Endpoint;
  exporter.batcher = options.Batcher;
  exporter.service_name = options.Name;
  auto [started, error] = SpanExporter::Start(std::move(exporter));
  // Ownership becomes shared so that the interceptor can hold the exporter too; a null pointer
  // stays null.
  return {std::shared_ptr<SpanExporter>(std::move(started)), error};
}

std::shared_ptr<Interceptor> NewTracingInterceptor(const TraceOptions& options,
                                                   std::shared_ptr<SpanExporter> exporter) {
  // Picks the overload that takes the exporter first, so this is not a recursive call.
  return NewTracingInterceptor(std::move(exporter), options.Sampler);
}

std::pair<std::unique_ptr<StatsReporter>, std::string> StartStatsReporter(StatsOptions options) {
  return StatsReporter::Start(std::move(options));
}

std::shared_ptr<Interceptor> NewStatsInterceptor(const StatsReporter& reporter) {
  // Gives the interceptor the reporter's own statistics, so the calls it records are the ones
  // reported.
  return NewStatsInterceptor(reporter.stats());
}

}  // namespace corvex::framework::observability
