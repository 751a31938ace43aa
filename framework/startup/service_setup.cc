/*
 * Turns the server's settings into running observability parts and ties them to the server's life.
 * SetUpService starts the parts and leaves their owners and interceptors in an Observers; the
 * interceptors go into the chain before the server exists, and AttachService then hands the owners
 * to that server's hooks. The gauges and counters registered here are callbacks on the shared
 * metrics registry, so they read current values when called and must own, or weakly watch, what
 * they read.
 */
#include "framework/startup/service_setup.h"

#include <chrono>
#include <memory>
#include <utility>

#include "framework/log/log.h"
#include "framework/observability/observability.h"
#include "framework/registry/address.h"
#include "framework/registry/registrar.h"

namespace corvex::framework {
namespace {

namespace obs = observability;

// An empty Log.ServiceName falls back to Name: with Name "corvex.rpc" and no service name of its
// own, the log carries "corvex.rpc".
log::LogOptions LogOptionsOf(const config::ServerSettings& c) {
  log::LogOptions o;
  o.ServiceName = c.Log.ServiceName.empty() ? c.Name : c.Log.ServiceName;
  o.Mode = c.Log.Mode;
  o.Encoding = c.Log.Encoding;
  o.TimeFormat = c.Log.TimeFormat;
  o.Path = c.Log.Path;
  o.Level = c.Log.Level;
  o.Compress = c.Log.Compress;
  o.KeepDays = c.Log.KeepDays;
  o.StackCooldownMillis = c.Log.StackCooldownMillis;
  o.MaxBackups = c.Log.MaxBackups;
  o.MaxSize = c.Log.MaxSize;
  o.Rotation = c.Log.Rotation;
  return o;
}

registry::RegistryOptions RegistryOptionsOf(const config::RegistrySettings& e) {
  registry::RegistryOptions o;
  o.Hosts = e.Hosts;
  o.Key = e.Key;
  o.User = e.User;
  o.Pass = e.Pass;
  o.CertFile = e.CertFile;
  o.CertKeyFile = e.CertKeyFile;
  o.CACertFile = e.CACertFile;
  o.InsecureSkipVerify = e.InsecureSkipVerify;
  return o;
}

}  // namespace

// Returns nullopt on success. After a failure `out` may be partly filled: when tracing fails,
// metrics_endpoint is already set while the interceptors are still null.
std::optional<std::string> SetUpService(const config::ServerSettings& c, Observers& out) {
  if (auto error = log::Setup(LogOptionsOf(c))) return error;

  // An empty Host means no endpoint and is no error; metrics_endpoint stays null and AttachService
  // adds no hook for it.
  if (!c.Prometheus.Host.empty()) {
    obs::MetricsOptions metrics;
    metrics.Host = c.Prometheus.Host;
    metrics.Port = c.Prometheus.Port;
    metrics.Path = c.Prometheus.Path;
    auto [endpoint, error] = obs::StartMetricsServer(metrics);
    if (!endpoint) return error;
    out.metrics_endpoint = std::shared_ptr<obs::MetricsServer>(std::move(endpoint));
  }

  obs::TraceOptions trace;
  trace.Name = c.Telemetry.Name.empty() ? c.Name : c.Telemetry.Name;
  trace.Endpoint = c.Telemetry.Endpoint;
  trace.Sampler = c.Telemetry.Sampler;
  trace.Batcher = c.Telemetry.Batcher;
  auto [exporter, trace_error] = obs::StartTraceExporter(trace);
  // Failure is told by the error text, not by a null exporter as in the steps around it, so a null
  // exporter without an error goes on; AttachService checks for it.
  if (!trace_error.empty()) return trace_error;

  obs::StatsOptions stats_options;
  stats_options.Name = c.Name;
  stats_options.MetricsUrl = c.MetricsUrl;
  auto [reporter, stats_error] = obs::StartStatsReporter(stats_options);
  if (!reporter) return stats_error;
  std::shared_ptr<obs::StatsReporter> stats(std::move(reporter));

  obs::DefaultMetrics().SetServerName(c.Name);
  out.interceptors.tracing = obs::NewTracingInterceptor(trace, exporter);
  // The interceptor is given the reporter by reference; the share stored in out.stats is what
  // keeps the reporter alive after this function returns.
  out.interceptors.stats = obs::NewStatsInterceptor(*stats);
  out.interceptors.metrics = obs::NewMetricsInterceptor();
  out.exporter = exporter;
  out.stats = stats;
  return std::nullopt;
}

// Call it after SetUpService has succeeded with the same `observers`, and before the server
// starts, so that the start hook is in place.
void AttachService(const config::ServerSettings& c, const Observers& observers, RpcServer& server) {
  RegisterOperationMetrics(server.operation_counts());
  RegisterConnectionMetrics(server.connection_usage());
  // The stop hooks own what must live as long as the server serves.
  server.AddStopHook([stats = observers.stats] {});
  // The hook does nothing when run; its capture is what holds the endpoint.
  if (observers.metrics_endpoint) server.AddStopHook([endpoint = observers.metrics_endpoint] {});
  // Observers keeps the exporter as shared_ptr<void>, so the type named here must stay the one
  // SetUpService stored; the compiler cannot check it.
  if (auto exporter = std::static_pointer_cast<obs::SpanExporter>(observers.exporter)) {
    server.AddDelayedStopHook(std::chrono::seconds(1),
                              [exporter] { exporter->Flush(std::chrono::seconds(2)); });
  }
  // Without both hosts and a key there is no publication, and the gauge below is not registered
  // either.
  if (!c.Etcd.Hosts.empty() && !c.Etcd.Key.empty()) {
    auto registrar = std::make_shared<registry::Registrar>(RegistryOptionsOf(c.Etcd),
                                                           registry::PublishedAddress(c.ListenOn));
    server.AddStartHook([registrar] { return registrar->Publish(); });
    server.AddStopHook([registrar] { registrar->Revoke(); });
    // An instance whose key is gone gets no calls from callers resolving
    // through etcd, yet serves, scrapes and answers health as usual; Prometheus
    // cannot read etcd, so the instance says whether its key is there.
    obs::DefaultMetrics().RegisterGauge(
        "rpc_server_registered",
        "1 while this instance's key is in the registry (Etcd.Key), as its lease renewals show.",
        [weak = std::weak_ptr<registry::Registrar>(registrar)] {
          // The hooks own the registrar and the gauge only watches it, so the metrics registry
          // does not prolong its life; once it is gone the gauge reads 0.
          const auto held = weak.lock();
          return held && held->registered() ? 1.0 : 0.0;
        });
  }
}

// Each callback holds its own share of `counts`, so the numbers stay readable for as long as the
// registry keeps the callbacks, even after the server is gone.
void RegisterOperationMetrics(std::shared_ptr<const OperationCounts> counts) {
  obs::MetricsRegistry& metrics = obs::DefaultMetrics();
  metrics.RegisterGauge("rpc_server_operations_limit",
                        "Live operations (answered or not) beyond which calls are refused.",
                        [counts] { return static_cast<double>(counts->limit); });
  metrics.RegisterGauge("rpc_server_operations_live",
                        "Operations running, including those whose calls were answered.",
                        [counts] { return static_cast<double>(counts->live.load()); });
  metrics.RegisterCounter(
      "rpc_server_operations_refused_total",
      "Calls refused as overloaded at the operations' limit or for want of a task.",
      [counts] { return static_cast<double>(counts->refused.load()); });
}

void RegisterConnectionMetrics(std::shared_ptr<const ConnectionUsage> budget) {
  obs::MetricsRegistry& metrics = obs::DefaultMetrics();
  metrics.RegisterGauge("rpc_server_connections", "Connections open.",
                        [budget] { return static_cast<double>(budget->connections()); });
  metrics.RegisterGauge(
      "rpc_server_connections_held_bytes",
      "What the connections hold for their callers (requests, answers not yet taken, each "
      "connection's own cost), by what it allocated.",
      [budget] { return static_cast<double>(budget->held()); });
  metrics.RegisterGauge(
      "rpc_server_connections_held_limit_bytes",
      "Held bytes beyond which connections holding more than their share take no new streams.",
      [budget] { return static_cast<double>(budget->limit()); });
}

}  // namespace corvex::framework
