// The RPC framework's configuration records and their declarations.
//
// Members are named exactly as the keys of the configuration file. Every
// record starts zero-valued; the declarations (the *Schema() functions, see
// loader.h) are the single place that states defaults, allowed values, ranges
// and presence, so a new key is one member here and one line in settings.cc.
//
// ServerSettings inherits ServiceSettings: the service keys sit at the same
// level of the file as the server keys, and the framework reads them the same
// way (settings.Name, settings.ListenOn).
//
// Plain values; the schemas are built once and immutable, safe to share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/config/loader.h"

namespace corvex::framework::config {

struct LogSettings {
  std::string ServiceName;
  std::string Mode;      // console, file or volume
  std::string Encoding;  // json or plain
  std::string TimeFormat;
  std::string Path;
  std::string Level;  // debug, info, error or severe
  bool Compress = false;
  int64_t KeepDays = 0;
  int64_t StackCooldownMillis = 0;
  int64_t MaxBackups = 0;
  int64_t MaxSize = 0;
  std::string Rotation;  // daily or size
};

struct MetricsSettings {
  std::string Host;  // empty: no metrics endpoint
  int64_t Port = 0;
  std::string Path;
};

struct TraceSettings {
  std::string Name;      // empty: the service Name
  std::string Endpoint;  // empty: no spans exported
  double Sampler = 0;
  std::string Batcher;  // jaeger, zipkin or grpc
};

struct RegistrySettings {
  std::vector<std::string> Hosts;
  std::string Key;
  std::string User;
  std::string Pass;
  std::string CertFile;
  std::string CertKeyFile;
  std::string CACertFile;
  bool InsecureSkipVerify = false;
};

struct AuthStoreSettings {
  std::string Host;
  std::string Type;  // node or cluster
  std::string Pass;
  bool Tls = false;
  std::string Key;
};

struct ServiceSettings {
  std::string Name;
  LogSettings Log;
  std::string Mode;  // dev, test, rt, pre or pro
  std::string MetricsUrl;
  MetricsSettings Prometheus;
  TraceSettings Telemetry;
};

struct ServerSettings : ServiceSettings {
  std::string ListenOn;
  RegistrySettings Etcd;  // Hosts empty: no registration
  bool Auth = false;
  AuthStoreSettings Redis;
  bool StrictControl = false;
  int64_t Timeout = 0;       // milliseconds; 0 or less: no time-out
  int64_t CpuThreshold = 0;  // per mille; 0: no load shedding
  bool Health = false;
};

const SchemaOf<LogSettings>& LogSettingsSchema();
const SchemaOf<MetricsSettings>& MetricsSettingsSchema();
const SchemaOf<TraceSettings>& TraceSettingsSchema();
const SchemaOf<RegistrySettings>& RegistrySettingsSchema();
const SchemaOf<AuthStoreSettings>& AuthStoreSettingsSchema();
const SchemaOf<ServiceSettings>& ServiceSettingsSchema();
const SchemaOf<ServerSettings>& ServerSettingsSchema();

}  // namespace corvex::framework::config
