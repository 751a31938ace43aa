// The server's routing: a call's path to the handler that serves it, for the
// registered services, the health service and server reflection; every other
// path is answered UNIMPLEMENTED with the text callers know.
//
// Immutable once built; used from every loop at once.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "framework/call/interceptor.h"
#include "framework/call/service_desc.h"
#include "framework/server/internal/builtin/health_service.h"
#include "framework/server/internal/grpc/open_calls.h"
#include "framework/server/internal/grpc/routes.h"

namespace corvex::framework::internal {

class ServerRoutes final : public Routes {
 public:
  // `health` (may be null: no health service) and `open_calls` must outlive
  // the routes.
  ServerRoutes(std::vector<ServiceDesc> services, std::shared_ptr<const Chain> chain,
               OpenCalls& open_calls, HealthService* health, bool reflection);

  std::unique_ptr<StreamHandler> Open(const CallStream& stream, RequestHead head,
                                      grpc::Status* refusal) const override;

 private:
  const std::vector<ServiceDesc> services_;
  const std::shared_ptr<const Chain> chain_;
  OpenCalls& open_calls_;
  HealthService* const health_;
  const bool reflection_;
  std::unordered_map<std::string, const MethodDesc*> methods_;  // by path
  std::set<std::string, std::less<>> names_;
  std::vector<std::string> reflected_names_;
};

}  // namespace corvex::framework::internal
