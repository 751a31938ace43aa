// One RPC call as the interceptor chain sees it.
//
// The server makes a Call after the request decoded and shares it (by
// shared_ptr) with every interceptor and with the operation. The operation may
// outlive the answer (a timed-out call keeps running to its end), so nothing
// here points into the server's per-stream state, which goes with the answer.
//
// Thread safety: method, request, deadline and metadata are fixed before the
// chain runs. The response is written by the operation only. Cancellation is
// safe from any thread.
#pragma once

#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace corvex::framework {

class Call;

// Runs one method's operation: reads call.request(), sets call.response().
using MethodHandler = std::function<grpc::Status(Call& call)>;

class Call {
 public:
  using Clock = std::chrono::system_clock;
  using Metadata = std::multimap<std::string, std::string, std::less<>>;

  Call(std::string_view method, const MethodHandler* handler,
       std::unique_ptr<google::protobuf::Message> request, Clock::time_point deadline,
       Metadata metadata)
      : method_(method),
        handler_(handler),
        request_(std::move(request)),
        deadline_(deadline),
        metadata_(std::move(metadata)) {}

  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // The method label, "/Corvex/AddUsePerson" and the like.
  std::string_view method() const { return method_; }
  const google::protobuf::Message& request() const { return *request_; }
  google::protobuf::Message* response() const { return response_.get(); }
  void set_response(std::unique_ptr<google::protobuf::Message> response) {
    response_ = std::move(response);
  }

  // The caller's deadline; Clock::time_point::max() when it set none.
  Clock::time_point deadline() const { return deadline_; }

  // First value of a metadata entry (keys are lower case), or nullptr.
  const std::string* FindMetadata(std::string_view key) const {
    auto it = metadata_.find(key);
    return it == metadata_.end() ? nullptr : &it->second;
  }

  // Trace and span ids of the call, set by tracing; empty when not traced.
  std::string trace_id;
  std::string span_id;

  // Runs the operation at the end of the chain.
  grpc::Status Invoke() { return (*handler_)(*this); }

  // Raised by the server when the caller cancels the call.
  void Cancel() {
    std::function<void()> on_cancel;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (cancelled_) return;
      cancelled_ = true;
      on_cancel = std::move(on_cancel_);
    }
    if (on_cancel) on_cancel();
  }
  bool cancelled() const {
    std::lock_guard<std::mutex> lock(mu_);
    return cancelled_;
  }

  // Runs `f` once when the caller cancels, at once if it has already. One
  // callback per call; a later one replaces an earlier one.
  void OnCancel(std::function<void()> f) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!cancelled_) {
        on_cancel_ = std::move(f);
        return;
      }
    }
    f();
  }

 private:
  const std::string method_;
  const MethodHandler* handler_;
  std::unique_ptr<google::protobuf::Message> request_;
  std::unique_ptr<google::protobuf::Message> response_;
  const Clock::time_point deadline_;
  const Metadata metadata_;

  mutable std::mutex mu_;
  bool cancelled_ = false;           // Guarded by mu_.
  std::function<void()> on_cancel_;  // Guarded by mu_.
};

}  // namespace corvex::framework
