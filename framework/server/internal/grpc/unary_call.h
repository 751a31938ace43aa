// The handler of one call to a registered unary method: takes its request
// message, decodes it into a fresh copy of the method's request type and
// runs the interceptor chain and the operation; the outcome becomes the
// answer. The chain starts on the connection's loop, where its interceptors
// that never wait run; the rest and the operation run on a task of that loop
// (see interceptor.h).
#pragma once

#include <memory>
#include <string>

#include "framework/call/interceptor.h"
#include "framework/call/service_desc.h"
#include "framework/server/internal/grpc/call_stream.h"
#include "framework/server/internal/grpc/open_calls.h"
#include "framework/server/internal/grpc/routes.h"

namespace corvex::framework::internal {

// What a caller sees when its request bytes are not a valid message. The text
// is the one of gRPC's Go server with the protobuf decoder's message, so that
// callers see the same answer whichever implementation serves them.
inline constexpr char kUnmarshalError[] =
    "grpc: error unmarshalling request: proto: cannot parse invalid wire-format data";

// `method`, `chain` and `open_calls` must outlive every call.
std::unique_ptr<StreamHandler> NewUnaryCall(const MethodDesc& method,
                                            const std::shared_ptr<const Chain>& chain,
                                            OpenCalls& open_calls, const CallStream& stream,
                                            RequestHead head);

}  // namespace corvex::framework::internal
