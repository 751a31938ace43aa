// Calls made by hand for the tests of what wraps or serves them: a chosen
// method, handler, deadline and metadata, with an empty request.
#pragma once

#include <google/protobuf/empty.pb.h>

#include <memory>
#include <string_view>
#include <utility>

#include "framework/call/call.h"

namespace corvex::framework::testing {

// `handler` must outlive the call.
inline std::shared_ptr<Call> MakeCall(
    const MethodHandler& handler, std::string_view method,
    Call::Clock::time_point deadline = Call::Clock::time_point::max(),
    Call::Metadata metadata = {}) {
  return std::make_shared<Call>(method, &handler, std::make_unique<google::protobuf::Empty>(),
                                deadline, std::move(metadata));
}

}  // namespace corvex::framework::testing
