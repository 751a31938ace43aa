/*
 * Answers a reflection stream one request at a time: each message goes through AnswerReflection,
 * and its answer is posted on the same CallStream. Bytes that cannot be read as a request end the
 * stream with INTERNAL; otherwise the caller's half-close ends it with OK.
 */
#include "framework/server/internal/builtin/reflection_service.h"

#include <optional>
#include <utility>

#include "framework/server/internal/builtin/reflection.h"
#include "framework/server/internal/grpc/unary_call.h"

namespace corvex::framework::internal {
namespace {

class ReflectionCall final : public StreamHandler {
 public:
  ReflectionCall(const CallStream& stream, const std::vector<std::string>& services)
      : stream_(stream), services_(services) {}

  void OnMessage(std::string message) override {
    // Once a message has failed, the stream has its final status, and nothing may be sent after
    // that.
    if (done_) return;
    std::optional<std::string> answer = AnswerReflection(message, services_);
    if (!answer) {
      done_ = true;
      return stream_.Finish(grpc::Status(grpc::StatusCode::INTERNAL, kUnmarshalError));
    }
    stream_.Send(std::move(*answer));
  }
  void OnHalfClose() override {
    if (!done_) stream_.Finish(grpc::Status::OK);
    done_ = true;
  }

 private:
  const CallStream stream_;
  const std::vector<std::string>& services_;
  bool done_ = false;
};

}  // namespace

std::unique_ptr<StreamHandler> OpenReflection(const CallStream& stream,
                                              const std::vector<std::string>& services) {
  return std::make_unique<ReflectionCall>(stream, services);
}

}  // namespace corvex::framework::internal
