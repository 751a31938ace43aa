#include "framework/server/internal/grpc/unary_call.h"

#include <climits>
#include <exception>
#include <utility>

#include "framework/log/log.h"

namespace corvex::framework::internal {
namespace {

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

class UnaryCall final : public StreamHandler {
 public:
  UnaryCall(const MethodDesc& method, const std::shared_ptr<const Chain>& chain,
            OpenCalls& open_calls, const CallStream& stream, RequestHead head)
      : method_(method),
        chain_(chain),
        open_calls_(open_calls),
        stream_(stream),
        head_(std::move(head)) {}

  void OnMessage(std::string message) override {
    if (!got_message_) request_ = std::move(message);
    got_message_ = true;
  }

  void OnHalfClose() override {
    // No message reads as the empty request and a second one is ignored:
    // what grpc++ did, and so what callers have been served.
    std::unique_ptr<google::protobuf::Message> message(method_.request_prototype->New());
    if (!message->ParseFromString(request_)) {
      return stream_.Answer(std::string(),
                            grpc::Status(grpc::StatusCode::INTERNAL, kUnmarshalError));
    }
    std::string().swap(request_);
    call_ = std::make_shared<Call>(method_.label, &method_.handler, std::move(message),
                                   head_.deadline, std::move(head_.metadata));
    auto open = std::make_shared<OpenCalls::Entry>(stream_);
    open_calls_.Add(*open);
    OpenCalls* open_calls = &open_calls_;
    chain_->Start(call_, [call = call_, stream = stream_, open, open_calls](Outcome outcome) {
      // The stop answered it already.
      if (!open_calls->Claim(*open)) return;
      grpc::Status status =
          outcome.error ? Unrecovered(*call, outcome.error) : std::move(outcome.status);
      std::string answer;
      if (status.ok()) {
        const google::protobuf::Message* response = call->response();
        const size_t size = response == nullptr ? 0 : response->ByteSizeLong();
        if (size > static_cast<size_t>(INT_MAX)) {
          status =
              grpc::Status(grpc::StatusCode::INTERNAL, "grpc: error while marshaling response");
        } else {
          // Serialized straight after the frame's prefix: a listing of
          // thousands of rows is not copied to be framed.
          answer = FrameFor(size);
          if (size > 0) {
            response->SerializeWithCachedSizesToArray(
                reinterpret_cast<uint8_t*>(answer.data() + kFramePrefixBytes));
          }
          // The bytes are all the caller needs now; the call itself lives
          // until its stream closes, which a slow caller may put off.
          call->set_response(nullptr);
        }
      }
      stream.Answer(std::move(answer), std::move(status));
    });
  }

  void OnCancel() override {
    if (call_) call_->Cancel();
  }

 private:
  const MethodDesc& method_;
  const std::shared_ptr<const Chain>& chain_;
  OpenCalls& open_calls_;
  const CallStream stream_;
  RequestHead head_;
  bool got_message_ = false;
  std::string request_;
  std::shared_ptr<Call> call_;
};

}  // namespace

std::unique_ptr<StreamHandler> NewUnaryCall(const MethodDesc& method,
                                            const std::shared_ptr<const Chain>& chain,
                                            OpenCalls& open_calls, const CallStream& stream,
                                            RequestHead head) {
  return std::make_unique<UnaryCall>(method, chain, open_calls, stream, std::move(head));
}

}  // namespace corvex::framework::internal
