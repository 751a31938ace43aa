// The server's decoding of a request's bytes, kept apart from the method
// service so that the fuzzer drives the very code that meets a caller's bytes.
#pragma once

#include <google/protobuf/message.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/proto_buffer_reader.h>

namespace corvex::framework::internal {

// Parses the bytes, in however many slices the transport cut them, into
// `out`; false when they are not a valid message of its type. The bytes stay
// untouched: the copy shares their slices.
inline bool DecodeRequest(const grpc::ByteBuffer& bytes, google::protobuf::Message& out) {
  grpc::ByteBuffer shared(bytes);
  grpc::ProtoBufferReader reader(&shared);
  return out.ParseFromZeroCopyStream(&reader);
}

}  // namespace corvex::framework::internal
