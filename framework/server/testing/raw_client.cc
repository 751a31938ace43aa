/*
 * Sends gRPC calls whose requests and answers are plain byte strings, without generated message
 * types. Wrap and Flatten convert between strings and gRPC's buffers at the edges of a call. The
 * unary and streaming calls share one channel, but each builds its own context and hands the final
 * status back in a RawReply. The health check goes through the unary call and handles its two
 * small protobuf messages by hand.
 */
#include "framework/server/testing/raw_client.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/impl/codegen/sync_stream.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>

#include <future>

namespace corvex::testing {
namespace {

std::string Flatten(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string bytes;
  // A failed Dump gives the same empty string as an empty message.
  if (!buffer.Dump(&slices).ok()) return bytes;
  for (const grpc::Slice& slice : slices) {
    bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  }
  return bytes;
}

grpc::ByteBuffer Wrap(const std::string& bytes) {
  // The slice copies the bytes, so the buffer does not depend on the caller's string.
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

// HealthCheckRequest { string service = 1; }
std::string HealthRequest(const std::string& service) {
  std::string bytes;
  // Proto3 leaves out an empty string field, so the request is then zero bytes long.
  if (service.empty()) return bytes;
  google::protobuf::io::StringOutputStream stream(&bytes);
  google::protobuf::io::CodedOutputStream out(&stream);
  // Field 1, length-delimited, gives tag byte 0x0A; service "db" becomes 0A 02 64 62.
  out.WriteTag((1 << 3) | 2);
  out.WriteVarint32(static_cast<uint32_t>(service.size()));
  out.WriteString(service);
  return bytes;
}

}  // namespace

namespace {

// A test often calls a server that is still starting; retrying the connection
// soon keeps such a test short (gRPC's default first back-off is a second).
grpc::ChannelArguments QuickReconnect() {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 50);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 50);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 200);
  return args;
}

}  // namespace

RawClient::RawClient(const std::string& target)
    : channel_(grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(),
                                         QuickReconnect())) {}

RawReply RawClient::Call(const std::string& path, const std::string& request,
                         const std::multimap<std::string, std::string>& metadata,
                         std::chrono::milliseconds deadline) const {
  grpc::GenericStub stub(channel_);
  grpc::ClientContext context;
  context.set_wait_for_ready(true);
  // Without a deadline, waiting for readiness has no limit: a server that never comes up blocks
  // the call for good.
  if (deadline.count() > 0) context.set_deadline(std::chrono::system_clock::now() + deadline);
  for (const auto& [key, value] : metadata) context.AddMetadata(key, value);
  const grpc::ByteBuffer request_buffer = Wrap(request);
  grpc::ByteBuffer response;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&context, path, grpc::StubOptions(), &request_buffer, &response,
                 [&done](grpc::Status status) { done.set_value(std::move(status)); });
  // UnaryCall returns at once and keeps pointers to the context and both buffers; blocking here
  // keeps these locals alive until the callback delivers the status.
  const grpc::Status status = done.get_future().get();
  RawReply reply;
  reply.code = status.error_code();
  reply.message = status.error_message();
  if (status.ok()) reply.bytes = Flatten(response);
  return reply;
}

RawReply RawClient::Stream(const std::string& path, const std::vector<std::string>& requests,
                           std::vector<std::string>* answers) const {
  grpc::ClientContext context;
  context.set_wait_for_ready(true);
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  const grpc::internal::RpcMethod method(path.c_str(), grpc::internal::RpcMethod::BIDI_STREAMING);
  std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> stream(
      grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
          channel_.get(), method, &context));
  for (const std::string& request : requests) {
    // A false Write means the stream is already broken; Finish below reports why.
    if (!stream->Write(Wrap(request))) break;
  }
  // A server that reads until the end of the requests would otherwise keep waiting, and the Read
  // loop would last until the deadline.
  stream->WritesDone();
  grpc::ByteBuffer answer;
  while (stream->Read(&answer)) answers->push_back(Flatten(answer));
  // Read has returned false by now, so the status is final; answers received before a failure stay
  // in the caller's vector.
  const grpc::Status status = stream->Finish();
  RawReply reply;
  reply.code = status.error_code();
  reply.message = status.error_message();
  return reply;
}

int RawClient::HealthStatus(const std::string& service) const {
  const RawReply reply = Call("/grpc.health.v1.Health/Check", HealthRequest(service));
  if (reply.code != grpc::StatusCode::OK) return -1;
  // HealthCheckResponse { ServingStatus status = 1; }: absent means 0,
  // UNKNOWN; the statuses are small, one varint byte.
  if (reply.bytes.empty()) return 0;
  // 0x08 is the tag of field 1 as a varint, so the bytes 08 01 return 1.
  if (reply.bytes.size() != 2 || reply.bytes[0] != 0x08) return -1;
  return reply.bytes[1];
}

}  // namespace corvex::testing
