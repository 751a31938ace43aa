// Call authentication: the caller names its application and shows the
// application's token, which the credential store holds in one hash.
#include <optional>
#include <string>

#include "framework/interceptors/interceptors.h"
#include "framework/interceptors/internal/redis_hash_reader.h"
#include "framework/interceptors/internal/token_cache.h"
#include "framework/log/log.h"

namespace corvex::framework::interceptors {
namespace {

// A hit in the cache skips the store, so a token that is changed there keeps its old value here
// for up to this long.
constexpr auto kTokenTtl = std::chrono::minutes(5);

// Given both for an unknown application and for a wrong token, so the answer does not tell the
// caller which of the two it was.
grpc::Status AccessDenied() {
  return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "access denied");
}

class AuthInterceptor final : public Interceptor {
 public:
  // Only the exact text "cluster" selects cluster mode; any other type, such as "node", leaves it
  // off. The clock in options.now goes to the cache alone.
  explicit AuthInterceptor(const AuthOptions& options)
      : key_(options.key),
        strict_(options.strict_control),
        reader_(internal::RedisHashReader::Options{.host = options.host,
                                                   .cluster = options.type == "cluster",
                                                   .pass = options.pass,
                                                   .tls = options.tls,
                                                   .tls_verify = options.tls_verify,
                                                   .io_timeout = options.io_timeout}),
        cache_(kTokenTtl, options.now) {}

  std::string_view name() const override { return "auth"; }
  // A token not in the cache is looked up in the credential store.
  bool waits() const override { return true; }

  // Calls done itself only on a refusal and otherwise hands it on to next, so one path or the
  // other answers the call. A refused call never reaches the rest of the chain.
  void Intercept(const std::shared_ptr<Call>& call, const Next& next, Done done) override {
    if (std::optional<grpc::Status> refusal = Check(*call)) {
      return done({std::move(*refusal), nullptr});
    }
    next(call, std::move(done));
  }

 private:
  // The answer when the call may not pass; nothing when it may.
  std::optional<grpc::Status> Check(const Call& call) {
    const std::string* app = call.FindMetadata("app");
    const std::string* token = call.FindMetadata("token");
    if (app == nullptr || token == nullptr) {
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "app/token required");
    }
    std::optional<std::string> expected = cache_.Find(*app);
    if (!expected) {
      internal::HashLookup lookup = reader_.HGet(key_, *app);
      switch (lookup.outcome) {
        case internal::HashLookup::Outcome::kMissing:
          // Absence is not put in the cache, so an application added to the store is found by its
          // next call.
          return AccessDenied();
        case internal::HashLookup::Outcome::kFailed:
          // The reason names the store and its error, never a token or the
          // password.
          log::Write(log::Level::kError, "auth lookup failed: " + lookup.value, call.trace_id,
                     call.span_id);
          // Strict control turns a failed lookup into a refusal. Without it the call goes on with
          // its token not compared at all. Neither way caches anything, so the next call asks the
          // store again.
          if (strict_) return grpc::Status(grpc::StatusCode::INTERNAL, "auth lookup failed");
          return std::nullopt;
        case internal::HashLookup::Outcome::kFound:
          // Put has to come before the move below, which leaves lookup.value without a usable
          // token.
          cache_.Put(*app, lookup.value);
          expected = std::move(lookup.value);
          break;
      }
    }
    // Cached and freshly read tokens both end up here. The whole token has to match: "t0k3n"
    // against a stored "t0k3n-right" is refused.
    if (!internal::TokensEqual(*expected, *token)) return AccessDenied();
    return std::nullopt;
  }

  const std::string key_;
  const bool strict_;
  internal::RedisHashReader reader_;
  internal::TokenCache cache_;
};

}  // namespace

// Stops at the first empty setting in the order host, type, key, so three empty settings give
// "empty redis host". It looks only for emptiness, not at whether the type is a known one.
std::optional<std::string> CheckAuthOptions(const AuthOptions& options) {
  if (options.host.empty()) return "empty redis host";
  if (options.type.empty()) return "empty redis type";
  if (options.key.empty()) return "empty redis key";
  return std::nullopt;
}

std::shared_ptr<Interceptor> NewAuthInterceptor(AuthOptions options) {
  return std::make_shared<AuthInterceptor>(options);
}

}  // namespace corvex::framework::interceptors
