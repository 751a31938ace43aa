// Panic recovery: the outermost guard that turns an escaping exception into
// an INTERNAL answer, so one failing operation never ends the process.
#include <exception>
#include <string>

#include "framework/interceptors/interceptors.h"
#include "framework/log/log.h"

namespace corvex::framework::interceptors {
namespace {

class RecoveryInterceptor final : public Interceptor {
 public:
  std::string_view name() const override { return "recovery"; }

  void Intercept(const std::shared_ptr<Call>& call, const Next& next, Done done) override {
    next(call, [call, done = std::move(done)](Outcome outcome) {
      if (outcome.error) outcome = {Recover(*call, outcome.error), nullptr};
      done(std::move(outcome));
    });
  }

 private:
  static grpc::Status Recover(const Call& call, const std::exception_ptr& error) {
    std::string message = "panic: ";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      message += e.what();
    } catch (...) {
      message += "unknown";
    }
    // The frames of the throw site are unwound by now; what is left shows the
    // call's way into the chain, which with the method and message is enough
    // to find the operation. The logger limits how often stacks are written,
    // so a storm of failures cannot flood the log.
    log::ErrorStack(std::string(call.method()) + " " + message, call.trace_id, call.span_id);
    return grpc::Status(grpc::StatusCode::INTERNAL, message);
  }
};

}  // namespace

std::shared_ptr<Interceptor> NewRecoveryInterceptor() {
  return std::make_shared<RecoveryInterceptor>();
}

}  // namespace corvex::framework::interceptors
