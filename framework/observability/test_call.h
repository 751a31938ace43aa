// Test support: calls that run a chosen handler through an interceptor chain.
#pragma once

#include <google/protobuf/empty.pb.h>

#include <memory>
#include <string_view>

#include "framework/call/interceptor.h"

namespace corvex::framework::observability::testing {

// The handler must outlive the call.
inline std::shared_ptr<Call> MakeCall(std::string_view method, const MethodHandler& handler,
                                      Call::Metadata metadata = {}) {
  return std::make_shared<Call>(method, &handler, std::make_unique<google::protobuf::Empty>(),
                                Call::Clock::time_point::max(), std::move(metadata));
}

}  // namespace corvex::framework::observability::testing
