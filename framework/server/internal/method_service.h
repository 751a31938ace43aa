// A gRPC service assembled at run time from a ServiceDesc.
//
// Every method is a raw callback method: gRPC hands over the request bytes on
// one of its own threads, where they are decoded (cheap) and the chain starts
// (its interceptors that never block run there, the operation on the chain's
// worker pool); the reply is sent from whichever thread answers. Decoding
// here rather than in gRPC keeps the failure text ours.
//
// Thread safety: gRPC calls the handlers from many threads at once; the
// object itself is immutable after construction. The chain must outlive
// every call the service starts. Every call is in `open_calls` until it is
// answered, so that a stop can answer what is still open.
#pragma once

#include <grpcpp/impl/service_type.h>

#include <memory>
#include <string>
#include <vector>

#include "framework/server/interceptor.h"
#include "framework/server/internal/open_calls.h"
#include "framework/server/service_desc.h"

namespace corvex::framework::internal {

// What a caller sees when its request bytes are not a valid message. The text
// is the one of gRPC's Go server with the protobuf decoder's message, so that
// callers see the same answer whichever implementation serves them.
inline constexpr char kUnmarshalError[] =
    "grpc: error unmarshalling request: proto: cannot parse invalid wire-format data";

class MethodService final : public grpc::Service {
 public:
  MethodService(ServiceDesc desc, std::shared_ptr<const Chain> chain, OpenCalls* open_calls);

  const std::string& name() const { return desc_.service_name; }

 private:
  const ServiceDesc desc_;
  // gRPC keeps pointers into these for the life of the service.
  std::vector<std::string> paths_;
  const std::shared_ptr<const Chain> chain_;
  OpenCalls* const open_calls_;
};

}  // namespace corvex::framework::internal
