#include "framework/server/internal/server_routes.h"

#include <optional>
#include <utility>

#include "framework/server/internal/reflection.h"
#include "framework/server/internal/unary_call.h"
#include "framework/server/internal/unknown_path.h"

namespace corvex::framework::internal {
namespace {

constexpr char kHealthService[] = "grpc.health.v1.Health";
constexpr char kHealthCheck[] = "/grpc.health.v1.Health/Check";
constexpr char kHealthWatch[] = "/grpc.health.v1.Health/Watch";
constexpr char kReflectionInfo[] = "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo";

// Reflection is a conversation: each request message gets its answer at
// once, and the stream ends when the caller has asked everything.
class ReflectionCall final : public StreamHandler {
 public:
  ReflectionCall(const CallStream& stream, const std::vector<std::string>& services)
      : stream_(stream), services_(services) {}

  void OnMessage(std::string message) override {
    if (done_) return;
    std::optional<std::string> answer = AnswerReflection(message, services_);
    if (!answer) {
      done_ = true;
      return stream_.Finish(grpc::Status(grpc::StatusCode::INTERNAL, kUnmarshalError));
    }
    stream_.Send(std::move(*answer));
  }
  void OnHalfClose() override {
    if (!done_) stream_.Finish(grpc::Status::OK);
    done_ = true;
  }

 private:
  const CallStream stream_;
  const std::vector<std::string>& services_;
  bool done_ = false;
};

}  // namespace

ServerRoutes::ServerRoutes(std::vector<ServiceDesc> services, std::shared_ptr<const Chain> chain,
                           OpenCalls& open_calls, HealthService* health, bool reflection)
    : services_(std::move(services)),
      chain_(std::move(chain)),
      open_calls_(open_calls),
      health_(health),
      reflection_(reflection) {
  for (const ServiceDesc& service : services_) {
    names_.insert(service.service_name);
    for (const MethodDesc& method : service.methods) {
      methods_.emplace("/" + service.service_name + "/" + method.name, &method);
    }
  }
  if (health_ != nullptr) names_.insert(kHealthService);
  if (reflection_) names_.insert(std::string(kReflectionService));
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
    return std::make_unique<ReflectionCall>(stream, reflected_names_);
  }
  *refusal = UnknownPathStatus(head.path, names_);
  return nullptr;
}

}  // namespace corvex::framework::internal
