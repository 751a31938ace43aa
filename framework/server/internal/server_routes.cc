/*
 * The constructor builds the lookup tables and Open only reads them. Open tries the registered
 * methods first, then the health and reflection paths, and otherwise fills in the refusal and
 * returns null.
 */
#include "framework/server/internal/server_routes.h"

#include <utility>

#include "framework/server/internal/builtin/reflection.h"
#include "framework/server/internal/builtin/reflection_service.h"
#include "framework/server/internal/grpc/unary_call.h"
#include "framework/server/internal/grpc/unknown_path.h"

namespace corvex::framework::internal {
namespace {

constexpr char kHealthService[] = "grpc.health.v1.Health";
constexpr char kHealthCheck[] = "/grpc.health.v1.Health/Check";
constexpr char kHealthWatch[] = "/grpc.health.v1.Health/Watch";

}  // namespace

ServerRoutes::ServerRoutes(std::vector<ServiceDesc> services, std::shared_ptr<const Chain> chain,
                           OpenCalls& open_calls, HealthService* health, bool reflection)
    : services_(std::move(services)),
      chain_(std::move(chain)),
      open_calls_(open_calls),
      health_(health),
      reflection_(reflection) {
  // Walks the member, not the moved-from parameter: methods_ keeps pointers into these elements,
  // which stay put because services_ is const.
  for (const ServiceDesc& service : services_) {
    names_.insert(service.service_name);
    for (const MethodDesc& method : service.methods) {
      // Method "C" of service "a.B" is found under "/a.B/C"; if a path comes twice, emplace keeps
      // the first.
      methods_.emplace("/" + service.service_name + "/" + method.name, &method);
    }
  }
  // With the built-in names in the set too, a wrong method on one of them is judged against a
  // known service.
  if (health_ != nullptr) names_.insert(kHealthService);
  if (reflection_) names_.insert(std::string(kReflectionService));
  // Taken from the set, so the list is sorted and free of duplicates.
  reflected_names_.assign(names_.begin(), names_.end());
}

std::unique_ptr<StreamHandler> ServerRoutes::Open(const CallStream& stream, RequestHead head,
                                                  grpc::Status* refusal) const {
  if (const auto it = methods_.find(head.path); it != methods_.end()) {
    return NewUnaryCall(*it->second, chain_, open_calls_, stream, std::move(head));
  }
  if (health_ != nullptr && head.path == kHealthCheck) return health_->OpenCheck(stream);
  if (health_ != nullptr && head.path == kHealthWatch) return health_->OpenWatch(stream);
  if (reflection_ && head.path == kReflectionInfo) {
    return OpenReflection(stream, reflected_names_);
  }
  *refusal = UnknownPathStatus(head.path, names_);
  return nullptr;
}

}  // namespace corvex::framework::internal
