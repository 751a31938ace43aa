#include "framework/server/interceptor_list.h"

namespace corvex::framework {

std::vector<std::shared_ptr<Interceptor>> BuildInterceptors(const config::ServerSettings& c) {
  std::vector<std::shared_ptr<Interceptor>> interceptors;
  // TODO(coordinator): tracing, recovery, stats, metrics, breaker; then
  // shedding (c.CpuThreshold > 0), time-out (c.Timeout > 0), auth (c.Auth).
  (void)c;
  return interceptors;
}

}  // namespace corvex::framework
