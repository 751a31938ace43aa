/*
 * Copies the configuration into an immutable context whose ownership is shared by its holders.
 */
#include "rpc/internal/svc/service_context.h"

namespace corvex::rpc::svc {

std::shared_ptr<const ServiceContext> NewServiceContext(const config::Config& c) {
  return std::make_shared<const ServiceContext>(ServiceContext{c});
}

}  // namespace corvex::rpc::svc
