// The server's interceptors as the configuration asks for them: which are
// there, in which order, and whether load shedding acts. The CPU reading and
// the clock are the test's, so the answer is the same on any machine.
#include "framework/startup/interceptor_list.h"

#include <google/protobuf/empty.pb.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace corvex::framework {
namespace {

using namespace std::chrono_literals;

// Stands for an interceptor that observability makes.
class StandIn final : public Interceptor {
 public:
  explicit StandIn(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  void Intercept(const std::shared_ptr<Call>& call, const Next& next, Done done) override {
    next(call, std::move(done));
  }

 private:
  const std::string name_;
};

std::shared_ptr<Call> NewCall(const MethodHandler& handler) {
  return std::make_shared<Call>("/Corvex/AddUsePerson", &handler,
                                std::make_unique<google::protobuf::Empty>(),
                                Call::Clock::time_point::max(), Call::Metadata{});
}

// The readings load shedding takes, moved by the test alone.
struct Machine {
  interceptors::SteadyClock::time_point now{};
  int64_t cpu = 950;

  SheddingReadings Readings() {
    return {.cpu = [this] { return cpu; }, .now = [this] { return now; }};
  }
};

// Whether `shedding` refuses a call made while another one runs, once five
// calls of 19 ms in one 100 ms bucket have shown it capacity for less than one
// call at a time.
bool ShedsBeyondCapacity(const std::shared_ptr<Interceptor>& shedding, Machine& machine) {
  const Chain chain({shedding});
  const MethodHandler slow = [&](Call&) {
    machine.now += 19ms;
    return grpc::Status::OK;
  };
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(chain.Run(NewCall(slow)).ok());
  machine.now += 100ms;

  const MethodHandler inner = [](Call&) { return grpc::Status::OK; };
  grpc::Status inner_status;
  const MethodHandler outer = [&](Call&) {
    inner_status = chain.Run(NewCall(inner));
    return grpc::Status::OK;
  };
  EXPECT_TRUE(chain.Run(NewCall(outer)).ok());
  if (inner_status.ok()) return false;
  EXPECT_EQ(inner_status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(inner_status.error_message(), "service overloaded");
  return true;
}

TEST(BuildInterceptorsTest, TheSettingsChooseTheChain) {
  struct Case {
    const char* name;
    const char* mode;
    int64_t cpu_threshold;
    int64_t timeout;
    bool auth;
    bool observed;  // observability made its interceptors
    std::vector<std::string> chain;
    bool sheds;  // with the CPU at 950 per mille
  };
  const Case cases[] = {
      {"pro with everything",
       "pro",
       900,
       2000,
       true,
       true,
       {"tracing", "recovery", "stats", "metrics", "breaker", "shedding", "timeout", "auth"},
       true},
      {"dev: shedding passes everything",
       "dev",
       900,
       2000,
       false,
       true,
       {"tracing", "recovery", "stats", "metrics", "breaker", "shedding", "timeout"},
       false},
      {"test: shedding passes everything",
       "test",
       900,
       2000,
       false,
       true,
       {"tracing", "recovery", "stats", "metrics", "breaker", "shedding", "timeout"},
       false},
      {"rt: shedding passes everything",
       "rt",
       900,
       2000,
       false,
       true,
       {"tracing", "recovery", "stats", "metrics", "breaker", "shedding", "timeout"},
       false},
      {"pre: shedding passes everything",
       "pre",
       900,
       2000,
       false,
       true,
       {"tracing", "recovery", "stats", "metrics", "breaker", "shedding", "timeout"},
       false},
      {"CpuThreshold 0: no shedding",
       "pro",
       0,
       2000,
       false,
       true,
       {"tracing", "recovery", "stats", "metrics", "breaker", "timeout"},
       false},
      {"Timeout 0: no time-out",
       "pro",
       900,
       0,
       true,
       true,
       {"tracing", "recovery", "stats", "metrics", "breaker", "shedding", "auth"},
       true},
      {"a CPU below the threshold sheds nothing",
       "pro",
       960,
       2000,
       false,
       true,
       {"tracing", "recovery", "stats", "metrics", "breaker", "shedding", "timeout"},
       false},
      {"nothing observed: recovery and breaker only",
       "pro",
       0,
       0,
       false,
       false,
       {"recovery", "breaker"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::ServerSettings settings;
    settings.Mode = c.mode;
    settings.CpuThreshold = c.cpu_threshold;
    settings.Timeout = c.timeout;
    settings.Auth = c.auth;
    settings.Redis.Host = "127.0.0.1:1";
    settings.Redis.Type = "node";
    settings.Redis.Key = "apps";
    ObservabilityInterceptors observed;
    if (c.observed) {
      observed = {.tracing = std::make_shared<StandIn>("tracing"),
                  .stats = std::make_shared<StandIn>("stats"),
                  .metrics = std::make_shared<StandIn>("metrics")};
    }
    Machine machine;
    const std::vector<std::shared_ptr<Interceptor>> list =
        BuildInterceptors(settings, observed, machine.Readings());

    std::vector<std::string> names;
    std::shared_ptr<Interceptor> shedding;
    for (const auto& interceptor : list) {
      names.emplace_back(interceptor->name());
      if (interceptor->name() == "shedding") shedding = interceptor;
    }
    EXPECT_EQ(names, c.chain);
    EXPECT_EQ(shedding != nullptr && ShedsBeyondCapacity(shedding, machine), c.sheds);
  }
}

TEST(AuthOptionsOfTest, CarriesTheCredentialStoreAndVerifiesItsCertificate) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "Tls: true" : "Tls: false");
    config::ServerSettings settings;
    settings.Redis = {.Host = "redis-a:6379,redis-b:6379",
                      .Type = "cluster",
                      .Pass = "pw",
                      .Tls = tls,
                      .Key = "apps"};
    settings.StrictControl = true;
    const interceptors::AuthOptions auth = AuthOptionsOf(settings);
    EXPECT_EQ(auth.host, "redis-a:6379,redis-b:6379");
    EXPECT_EQ(auth.type, "cluster");
    EXPECT_EQ(auth.pass, "pw");
    EXPECT_EQ(auth.key, "apps");
    EXPECT_TRUE(auth.strict_control);
    EXPECT_EQ(auth.tls, tls);
    // A store reached over TLS must prove who it is; there is no setting to
    // skip the check.
    EXPECT_TRUE(auth.tls_verify);
  }
}

}  // namespace
}  // namespace corvex::framework
