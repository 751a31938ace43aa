// The service context: what the adapter and the logic records may read about
// the running service. It holds a copy of the loaded configuration, is made
// once at start-up and never written afterwards, so it is shared by every
// call without a lock.
#pragma once

#include <memory>

#include "rpc/internal/config/config.h"

namespace corvex::rpc::svc {

struct ServiceContext {
  config::Config Config;
};

std::shared_ptr<const ServiceContext> NewServiceContext(const config::Config& c);

}  // namespace corvex::rpc::svc
