// The gRPC side of one HTTP/2 stream: the request's header entries read as
// a call (its path, deadline, encoding and metadata), its DATA bytes read as
// length-prefixed messages, compressed or not, and the headers and trailers
// an answer is written with. No HTTP/2 here: the session (http2/) feeds the
// entries and bytes in, counts what they cost and puts the answer on the
// wire.
//
// Thread safety: one thread at a time (the connection's loop).
#pragma once

#include <grpcpp/support/status.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/server/internal/grpc/routes.h"

namespace corvex::framework::internal {

inline constexpr std::string_view kGrpcContentType = "application/grpc";
// What the server takes compressed; what a request in another encoding is told.
inline constexpr std::string_view kAcceptEncodings = "identity,deflate,gzip";

// What a stored metadata entry costs beyond its bytes (a map node and two
// strings), as the connection's budgets count it.
inline constexpr int64_t kMetadataEntryCost = 2 * sizeof(std::string) + 48;

// A request's headers as they arrive.
struct RequestHeaders {
  RequestHead head;  // path and metadata; the deadline is set by Deadline()
  std::string method;
  std::string encoding;
  std::optional<std::chrono::nanoseconds> timeout;  // grpc-timeout, when valid

  // Takes one entry; the bytes it stored as metadata (with
  // kMetadataEntryCost), 0 for the entries that make the call itself. A
  // "-bin" value that is no base64 is dropped, as gRPC's own servers do.
  int64_t Add(std::string_view key, std::string_view value);
  // Drops the metadata stored so far (the list passed its limit); the bytes
  // it held, as Add counted them.
  int64_t DropMetadata();
};

// The next message at the front of a request's bytes.
struct NextMessage {
  enum class Kind {
    kNeedMore,  // not whole yet
    kMessage,   // `message`, decompressed; `consumed` bytes are done with
    kRefused,   // the call is answered with `refusal`
  };
  Kind kind = Kind::kNeedMore;
  std::string message;
  size_t consumed = 0;
  grpc::Status refusal;
};
// A message longer than max_message_bytes is refused as soon as its prefix
// has arrived, compressed or inflated. One flagged compressed in an encoding
// the server lacks (or none) is taken as it is, as grpc++ takes it: callers
// that send one have always been served.
NextMessage ReadMessage(std::string_view bytes, std::string_view encoding,
                        size_t max_message_bytes);

// An answer's status as its trailers carry it: "grpc-status" and
// "grpc-message" (percent-encoded; empty when the status has no text).
struct StatusTrailers {
  std::string code;
  std::string message;
};
StatusTrailers TrailersOf(const grpc::Status& status);

}  // namespace corvex::framework::internal
