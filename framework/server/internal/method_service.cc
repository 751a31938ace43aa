#include "framework/server/internal/method_service.h"

#include <grpc/support/time.h>
#include <grpcpp/impl/codegen/server_callback_handlers.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>
#include <grpcpp/support/slice.h>

#include <cctype>
#include <climits>
#include <exception>
#include <string>
#include <utility>

#include "framework/log/log.h"
#include "framework/server/internal/request_decode.h"

namespace corvex::framework::internal {
namespace {

// Lives from the call's start until gRPC is done with it; carries the caller's
// cancellation to the Call that the chain and the operation watch.
class CallReactor final : public grpc::ServerUnaryReactor {
 public:
  explicit CallReactor(std::shared_ptr<Call> call) : call_(std::move(call)) {}
  void OnCancel() override { call_->Cancel(); }
  void OnDone() override { delete this; }

 private:
  const std::shared_ptr<Call> call_;
};

grpc::Status Encode(const google::protobuf::Message* response, grpc::ByteBuffer& reply) {
  // Serialized straight into the slice gRPC sends: a listing of thousands of
  // rows is not copied a second time.
  const size_t size = response == nullptr ? 0 : response->ByteSizeLong();
  if (size > static_cast<size_t>(INT_MAX)) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "grpc: error while marshaling response");
  }
  grpc::Slice slice(size);
  if (size > 0) {
    response->SerializeWithCachedSizesToArray(const_cast<uint8_t*>(slice.begin()));
  }
  reply = grpc::ByteBuffer(&slice, 1);
  return grpc::Status::OK;
}

Call::Clock::time_point CallerDeadline(const grpc::CallbackServerContext& ctx) {
  // gRPC marks "no deadline" as an infinite time stamp; comparing or
  // converting it as a date would overflow.
  const gpr_timespec raw = ctx.raw_deadline();
  if (gpr_time_cmp(raw, gpr_inf_future(raw.clock_type)) == 0) return Call::Clock::time_point::max();
  return ctx.deadline();
}

Call::Metadata CallerMetadata(const grpc::CallbackServerContext& ctx) {
  Call::Metadata metadata;
  for (const auto& [key, value] : ctx.client_metadata()) {
    std::string name(key.data(), key.size());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Binary ("-bin") entries arrive decoded; they are kept as their bytes.
    metadata.emplace(std::move(name), std::string(value.data(), value.size()));
  }
  return metadata;
}

// The last line of defence: panic recovery proper is an interceptor, but a
// chain without it must still answer an operation's exception.
grpc::Status Unrecovered(const Call& call, const std::exception_ptr& error) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  log::Write(log::Level::kError, std::string(call.method()) + " panic: " + what, call.trace_id,
             call.span_id);
  return grpc::Status(grpc::StatusCode::INTERNAL, "panic: " + what);
}

}  // namespace

MethodService::MethodService(ServiceDesc desc, std::shared_ptr<const Chain> chain,
                             OpenCalls* open_calls)
    : desc_(std::move(desc)), chain_(std::move(chain)), open_calls_(open_calls) {
  paths_.reserve(desc_.methods.size());
  for (const MethodDesc& method : desc_.methods) {
    paths_.push_back("/" + desc_.service_name + "/" + method.name);
  }
  for (std::size_t i = 0; i < desc_.methods.size(); ++i) {
    const MethodDesc* method = &desc_.methods[i];
    AddMethod(new grpc::internal::RpcServiceMethod(paths_[i].c_str(),
                                                   grpc::internal::RpcMethod::NORMAL_RPC, nullptr));
    MarkMethodRawCallback(
        static_cast<int>(i),
        new grpc::internal::CallbackUnaryHandler<grpc::ByteBuffer, grpc::ByteBuffer>(
            [this, method](grpc::CallbackServerContext* ctx, const grpc::ByteBuffer* request,
                           grpc::ByteBuffer* reply) -> grpc::ServerUnaryReactor* {
              std::unique_ptr<google::protobuf::Message> message(method->request_prototype->New());
              if (!DecodeRequest(*request, *message)) {
                grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
                reactor->Finish(grpc::Status(grpc::StatusCode::INTERNAL, kUnmarshalError));
                return reactor;
              }
              auto call =
                  std::make_shared<Call>(method->label, &method->handler, std::move(message),
                                         CallerDeadline(*ctx), CallerMetadata(*ctx));
              auto* reactor = new CallReactor(call);
              auto open = std::make_shared<OpenCalls::Entry>(reactor);
              open_calls_->Add(*open);
              chain_->Start(call, [this, call, reactor, reply, open](Outcome outcome) {
                // The stop answered it already (and the reactor may be gone).
                if (!open_calls_->Claim(*open)) return;
                grpc::Status status =
                    outcome.error ? Unrecovered(*call, outcome.error) : std::move(outcome.status);
                if (status.ok()) status = Encode(call->response(), *reply);
                reactor->Finish(status);  // gRPC may delete the reactor from here on
              });
              return reactor;
            }));
  }
}

}  // namespace corvex::framework::internal
