#include "framework/startup/interceptor_list.h"

#include <chrono>
#include <utility>

#include "framework/interceptors/interceptors.h"

namespace corvex::framework {
namespace {

// Load shedding protects production only; the other modes run on shared or
// small machines where a busy neighbour must not turn calls away.
bool SheddingMode(const std::string& mode) {
  return mode != "dev" && mode != "test" && mode != "rt" && mode != "pre";
}

}  // namespace

std::vector<std::shared_ptr<Interceptor>> BuildInterceptors(
    const config::ServerSettings& c, const ObservabilityInterceptors& observed,
    SheddingReadings readings) {
  namespace ic = interceptors;
  std::vector<std::shared_ptr<Interceptor>> list;
  if (observed.tracing) list.push_back(observed.tracing);
  list.push_back(ic::NewRecoveryInterceptor());
  if (observed.stats) list.push_back(observed.stats);
  if (observed.metrics) list.push_back(observed.metrics);
  list.push_back(ic::NewBreakerInterceptor());
  if (c.CpuThreshold > 0) {
    ic::SheddingOptions shedding;
    shedding.cpu_threshold = c.CpuThreshold;
    shedding.enabled = SheddingMode(c.Mode);
    shedding.cpu = std::move(readings.cpu);
    shedding.now = std::move(readings.now);
    list.push_back(ic::NewSheddingInterceptor(std::move(shedding)));
  }
  if (c.Timeout > 0)
    list.push_back(ic::NewTimeoutInterceptor(std::chrono::milliseconds(c.Timeout)));
  if (c.Auth) list.push_back(ic::NewAuthInterceptor(AuthOptionsOf(c)));
  return list;
}

interceptors::AuthOptions AuthOptionsOf(const config::ServerSettings& c) {
  interceptors::AuthOptions auth;
  auth.host = c.Redis.Host;
  auth.type = c.Redis.Type;
  auth.pass = c.Redis.Pass;
  auth.tls = c.Redis.Tls;
  // A credential store reached over TLS must prove who it is: the system's
  // trust store (or SSL_CERT_FILE for a private CA) checks its certificate.
  auth.tls_verify = true;
  auth.key = c.Redis.Key;
  auth.strict_control = c.StrictControl;
  return auth;
}

}  // namespace corvex::framework
