/*
 * Declares, for each settings record, which keys it reads and which defaults, choices, ranges and
 * pairings apply to them. LoadTree takes such a schema along with a parsed tree and the record to
 * fill. The small records come first; ServiceSettingsSchema nests the log, metrics and trace
 * schemas, and ServerSettingsSchema embeds the service schema and nests two more. Building an
 * outer schema therefore calls the inner functions, and these calls must never form a cycle,
 * because re-entering a static's initialisation is undefined.
 */
#include "framework/config/settings.h"

namespace corvex::framework::config {

// Each schema is built on first use and kept for the life of the process:
// nested declarations point at one another.

const SchemaOf<LogSettings>& LogSettingsSchema() {
  using S = LogSettings;
  // The static pointer is initialised once, even under concurrent first calls, and the object is
  // never deleted, so references to it hold during shutdown too. Each default that comes with
  // Options must be one of the listed values, as "console" is here.
  static const auto* schema = new SchemaOf<S>({
      Text("ServiceName", &S::ServiceName).Optional(),
      Text("Mode", &S::Mode).Default("console").Options({"console", "file", "volume"}),
      Text("Encoding", &S::Encoding).Default("json").Options({"json", "plain"}),
      Text("TimeFormat", &S::TimeFormat).Optional(),
      Text("Path", &S::Path).Default("logs"),
      Text("Level", &S::Level).Default("info").Options({"debug", "info", "error", "severe"}),
      Flag("Compress", &S::Compress).Optional(),
      Integer("KeepDays", &S::KeepDays).Optional(),
      Integer("StackCooldownMillis", &S::StackCooldownMillis).Default(100),
      Integer("MaxBackups", &S::MaxBackups).Default(0),
      Integer("MaxSize", &S::MaxSize).Default(0),
      Text("Rotation", &S::Rotation).Default("daily").Options({"daily", "size"}),
  });
  return *schema;
}

const SchemaOf<MetricsSettings>& MetricsSettingsSchema() {
  using S = MetricsSettings;
  // Port and Path have defaults but Host has none. An empty Host means no endpoint, so the
  // defaults alone don't turn metrics on.
  static const auto* schema = new SchemaOf<S>({
      Text("Host", &S::Host).Optional(),
      Integer("Port", &S::Port).Default(9101),
      Text("Path", &S::Path).Default("/metrics"),
  });
  return *schema;
}

const SchemaOf<TraceSettings>& TraceSettingsSchema() {
  using S = TraceSettings;
  static const auto* schema = new SchemaOf<S>({
      Text("Name", &S::Name).Optional(),
      Text("Endpoint", &S::Endpoint).Optional(),
      Real("Sampler", &S::Sampler).Default(1.0),
      Text("Batcher", &S::Batcher).Default("jaeger").Options({"jaeger", "zipkin", "grpc"}),
  });
  return *schema;
}

const SchemaOf<RegistrySettings>& RegistrySettingsSchema() {
  using S = RegistrySettings;
  // Both CertKeyFile and CACertFile are paired with CertFile, so the three come together or not at
  // all: CertFile with only CertKeyFile still breaks the second pair. Hosts and Key have neither
  // Optional nor Default, but a file may omit the whole block, since Etcd is optional in
  // ServerSettingsSchema.
  static const auto* schema = new SchemaOf<S>({
      TextList("Hosts", &S::Hosts),
      Text("Key", &S::Key),
      Text("User", &S::User).Optional(),
      Text("Pass", &S::Pass).Optional(),
      Text("CertFile", &S::CertFile).Optional(),
      Text("CertKeyFile", &S::CertKeyFile).Optional().PairedWith("CertFile"),
      Text("CACertFile", &S::CACertFile).Optional().PairedWith("CertFile"),
      Flag("InsecureSkipVerify", &S::InsecureSkipVerify).Optional(),
  });
  return *schema;
}

const SchemaOf<AuthStoreSettings>& AuthStoreSettingsSchema() {
  using S = AuthStoreSettings;
  static const auto* schema = new SchemaOf<S>({
      Text("Host", &S::Host),
      Text("Type", &S::Type).Default("node").Options({"node", "cluster"}),
      Text("Pass", &S::Pass).Optional(),
      Flag("Tls", &S::Tls).Optional(),
      Text("Key", &S::Key).Optional(),
  });
  return *schema;
}

const SchemaOf<ServiceSettings>& ServiceSettingsSchema() {
  using S = ServiceSettings;
  // Log is not marked Optional, unlike Prometheus and Telemetry, and its defaults are filled in
  // even when the file has no Log key.
  static const auto* schema = new SchemaOf<S>({
      Text("Name", &S::Name),
      Nested("Log", &S::Log, LogSettingsSchema()),
      Text("Mode", &S::Mode).Default("pro").Options({"dev", "test", "rt", "pre", "pro"}),
      Text("MetricsUrl", &S::MetricsUrl).Optional(),
      Nested("Prometheus", &S::Prometheus, MetricsSettingsSchema()).Optional(),
      Nested("Telemetry", &S::Telemetry, TraceSettingsSchema()).Optional(),
  });
  return *schema;
}

const SchemaOf<ServerSettings>& ServerSettingsSchema() {
  using S = ServerSettings;
  // Timeout has no Range because zero and negative values carry a meaning: no time-out.
  // CpuThreshold is limited to 0 to 1000 per mille, so its default of 900 stands for 90 percent.
  static const auto* schema = new SchemaOf<S>({
      EmbeddedBase<S>(ServiceSettingsSchema()),
      Text("ListenOn", &S::ListenOn),
      Nested("Etcd", &S::Etcd, RegistrySettingsSchema()).Optional(),
      Flag("Auth", &S::Auth).Optional(),
      Nested("Redis", &S::Redis, AuthStoreSettingsSchema()).Optional(),
      Flag("StrictControl", &S::StrictControl).Optional(),
      Integer("Timeout", &S::Timeout).Default(2000),
      Integer("CpuThreshold", &S::CpuThreshold).Default(900).Range(0, 1000),
      Flag("Health", &S::Health).Default(true),
  });
  return *schema;
}

}  // namespace corvex::framework::config
