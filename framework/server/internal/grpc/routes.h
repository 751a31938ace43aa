// What a connection asks of the server when a call arrives: the handler for
// its path, or the answer that refuses it at once.
#pragma once

#include <grpcpp/support/status.h>

#include <memory>
#include <string>

#include "framework/call/call.h"
#include "framework/server/internal/grpc/call_stream.h"

namespace corvex::framework::internal {

// The parts of a call's request headers that reach its handler.
struct RequestHead {
  std::string path;
  Call::Clock::time_point deadline = Call::Clock::time_point::max();
  Call::Metadata metadata;  // lower-case keys; "-bin" values decoded
};

class Routes {
 public:
  virtual ~Routes() = default;
  // The handler of a new call, which answers through `stream`; or nullptr
  // with *refusal set to the answer the call gets at once. Called on the
  // connection's loop.
  virtual std::unique_ptr<StreamHandler> Open(const CallStream& stream, RequestHead head,
                                              grpc::Status* refusal) const = 0;
};

}  // namespace corvex::framework::internal
