// When a failed call may be sent once more, to another instance.
#pragma once

#include <grpcpp/support/status.h>

namespace corvex::framework::registry {

// A read-only call may go again when its instance stopped or died under it:
// UNAVAILABLE, or CANCELLED that the caller did not ask for (a stopping gRPC
// server cancels the calls that reach it after its stop began). Reading twice
// changes nothing. A write never goes again: neither code tells whether the
// server ran it. What the transport proves never reached a server (a stream
// refused by a server going away) gRPC sends again by itself, on the same
// channel (transparent retry).
//
// `cancelled_by_caller`: whether the caller cancelled the call itself.
inline bool MayRetryElsewhere(bool read_only, const grpc::Status& status,
                              bool cancelled_by_caller = false) {
  if (!read_only) return false;
  return status.error_code() == grpc::StatusCode::UNAVAILABLE ||
         (status.error_code() == grpc::StatusCode::CANCELLED && !cancelled_by_caller);
}

}  // namespace corvex::framework::registry
