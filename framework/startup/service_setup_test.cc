// The order in which the service is set up: with several settings wrong, the
// error reported is that of the step that comes first.
#include "framework/startup/service_setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace corvex::framework {
namespace {

using ::testing::StartsWith;

config::ServerSettings ConsoleSettings() {
  config::ServerSettings c;
  c.Name = "corvex.rpc";
  c.Log.Mode = "console";
  c.Log.Encoding = "json";
  c.Log.Path = "logs";
  c.Log.Level = "info";
  c.Log.Rotation = "daily";
  c.Prometheus.Port = 9101;
  c.Prometheus.Path = "/metrics";
  c.Telemetry.Sampler = 1.0;
  c.Telemetry.Batcher = "jaeger";
  return c;
}

TEST(SetUpServiceTest, TheFirstStepThatFailsIsReported) {
  // Log files cannot be made below a regular file.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("corvex_setup_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "file") << "x";
  const std::string unusable_log_path = (dir / "file" / "logs").string();

  struct Case {
    const char* name;
    bool bad_log;
    bool bad_metrics;
    bool bad_trace;
    bool bad_stats;
    std::string error;
  };
  const Case cases[] = {
      {"logger before all", true, true, true, true, "create " + (dir / "file").string()},
      {"logger before tracing", true, false, true, false, "create " + (dir / "file").string()},
      {"metrics endpoint before tracing", false, true, true, true,
       "metrics endpoint: cannot listen on 192.0.2.1:"},
      {"tracing before statistics", false, false, true, true, "bad trace endpoint: ftp://x"},
      {"statistics alone", false, false, false, true, "bad MetricsUrl: ftp://y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::ServerSettings settings = ConsoleSettings();
    if (c.bad_log) {
      settings.Log.Mode = "file";
      settings.Log.Path = unusable_log_path;
    }
    // An address of a documentation network, which no interface holds.
    if (c.bad_metrics) settings.Prometheus.Host = "192.0.2.1";
    if (c.bad_trace) settings.Telemetry.Endpoint = "ftp://x";
    if (c.bad_stats) settings.MetricsUrl = "ftp://y";
    Observers observers;
    const std::optional<std::string> error = SetUpService(settings, observers);
    ASSERT_TRUE(error.has_value());
    EXPECT_THAT(*error, StartsWith(c.error));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvex::framework
