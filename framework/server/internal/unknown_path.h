// Answers for calls whose path matches no registered method.
//
// The texts are those of gRPC's Go server, which the service's callers and
// tools already know: a service nobody registered is "unknown service <s>",
// a registered service without that method "unknown method <m> for service
// <s>", both UNIMPLEMENTED.
#pragma once

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/support/status.h>

#include <set>
#include <string>
#include <string_view>

namespace corvex::framework::internal {

// The status for a call to path ("/Service/Method"); known holds the full
// names of the registered services.
grpc::Status UnknownPathStatus(std::string_view path,
                               const std::set<std::string, std::less<>>& known);

// Catches every call that no registered method claims. Thread-safe; known is
// fixed at construction.
class UnknownPathService final : public grpc::CallbackGenericService {
 public:
  explicit UnknownPathService(std::set<std::string, std::less<>> known)
      : known_(std::move(known)) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;

 private:
  const std::set<std::string, std::less<>> known_;
};

}  // namespace corvex::framework::internal
