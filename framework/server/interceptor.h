// The call interceptor interface and the chain that runs them.
//
// An interceptor wraps the rest of the chain: it may answer the call itself
// (return a status without calling next) or call next and look at its status.
// The chain is built once at server creation and shared by all calls, so a
// Next stays valid for the life of the server, also on another thread (the
// time-out runs the rest of the chain on a worker pool).
//
// Interceptors are called from many threads at once and must be thread-safe.
// A C++ exception escaping next() travels outwards to panic recovery.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/server/call.h"

namespace corvex::framework {

class Chain;

// The rest of the chain after one interceptor. Cheap to copy.
class Next {
 public:
  Next(const Chain* chain, std::size_t index) : chain_(chain), index_(index) {}
  grpc::Status operator()(const std::shared_ptr<Call>& call) const;

 private:
  const Chain* chain_;
  std::size_t index_;
};

class Interceptor {
 public:
  virtual ~Interceptor() = default;
  // A short name for logs and tests: "tracing", "recovery", "timeout", ...
  virtual std::string_view name() const = 0;
  virtual grpc::Status Intercept(const std::shared_ptr<Call>& call, const Next& next) = 0;
};

// Interceptors in call order, outermost first; after the last one the call's
// operation runs.
class Chain {
 public:
  explicit Chain(std::vector<std::shared_ptr<Interceptor>> interceptors)
      : interceptors_(std::move(interceptors)) {}

  grpc::Status Run(const std::shared_ptr<Call>& call) const { return Next(this, 0)(call); }
  const std::vector<std::shared_ptr<Interceptor>>& interceptors() const { return interceptors_; }

 private:
  friend class Next;
  const std::vector<std::shared_ptr<Interceptor>> interceptors_;
};

inline grpc::Status Next::operator()(const std::shared_ptr<Call>& call) const {
  if (index_ >= chain_->interceptors_.size()) return call->Invoke();
  return chain_->interceptors_[index_]->Intercept(call, Next(chain_, index_ + 1));
}

}  // namespace corvex::framework
