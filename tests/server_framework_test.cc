// The RPC server framework in-process, with a test service: what reaches the
// interceptors and the operation, what callers see on failures, and the
// graceful stop with a call in flight.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "framework/server/server.h"
#include "framework/server/testing/echo_method.h"
#include "framework/server/testing/raw_client.h"
#include "framework/server/testing/running_server.h"
#include "lib/task/condition_variable.h"
#include "lib/task/internal/stack_pool.h"
#include "lib/task/wait.h"
#include "rpc/pb/corvex.pb.h"

namespace corvex::framework {
namespace {

using corvex::testing::RawClient;
using corvex::testing::RawReply;
using std::chrono::milliseconds;

constexpr char kUnmarshalError[] =
    "grpc: error unmarshalling request: proto: cannot parse invalid wire-format data";

// Records what the chain saw and may answer in place of the operation.
class ProbeInterceptor final : public Interceptor {
 public:
  std::string_view name() const override { return "probe"; }
  void Intercept(const std::shared_ptr<Call>& call, const Next& next, Done done) override {
    // Counted before any refusal, so a zero count means that the chain was never entered.
    ++calls;
    grpc::Status refusal;
    {
      std::lock_guard<std::mutex> lock(mu);
      label = std::string(call->method());
      deadline = call->deadline();
      const std::string* app = call->FindMetadata("app");
      // A missing header and an empty one are both recorded as an empty string.
      app_metadata = app != nullptr ? *app : "";
      refusal = refuse;
    }
    // Answering through done without calling next ends the call here, and the operation does not
    // run. The status was copied under the lock, so neither done nor next runs with mu held.
    if (!refusal.ok()) return done({refusal, nullptr});
    next(call, std::move(done));
  }

  std::atomic<int> calls{0};
  // Guards the fields below, which the server writes during a call and the test reads from its own
  // thread. A test that sets refuse does so before its server exists and needs no lock.
  std::mutex mu;
  std::string label;
  Call::Clock::time_point deadline;
  std::string app_metadata;
  grpc::Status refuse = grpc::Status::OK;
};

// Serves `services` behind `chain` on a free port for the length of a test.
class RunningServer : public corvex::testing::RunningServer {
 public:
  // The configuring lambda refers to this constructor's parameters and is valid only while the
  // constructor runs. The registrar inside it takes the services by move, so it does not depend on
  // those parameters afterwards.
  RunningServer(std::vector<ServiceDesc> services, std::vector<std::shared_ptr<Interceptor>> chain,
                const std::function<void(RpcServer&)>& configure = {}, int64_t max_operations = 0)
      : corvex::testing::RunningServer(
            Options(std::move(chain), max_operations), [&services, &configure](RpcServer& server) {
              server.SetRegistrar([services = std::move(services)](RpcServer& registering) {
                for (const ServiceDesc& desc : services) {
                  registering.RegisterService(desc);
                }
              });
              if (configure) configure(server);
            }) {}

 private:
  // Static because it runs while the base class is still being constructed, when no member of this
  // object may be used yet.
  static RpcServerOptions Options(std::vector<std::shared_ptr<Interceptor>> chain,
                                  int64_t max_operations) {
    RpcServerOptions options;
    options.interceptors = std::move(chain);
    options.max_operations = max_operations;
    return options;
  }
};

// The method's name and its label differ in case on purpose of the checks: callers reach it as
// /Test/echo, while interceptors see /Test/Echo. A test can thus tell the label from the path that
// was requested.
ServiceDesc TestService(MethodHandler handler) {
  MethodDesc method;
  method.name = "echo";
  method.label = "/Test/Echo";
  method.request_prototype = &AddUsePersonReq::default_instance();
  method.handler = std::move(handler);
  return ServiceDesc{"Test", {std::move(method)}, "test.proto"};
}

using corvex::testing::Echo;
using corvex::testing::Request;

// Holds operations on their tasks, without holding a loop thread, until
// released; counts those holding.
class Hold {
 public:
  // Usable for one release only: released_ never returns to false, so a call that arrives after
  // Release passes straight through to Echo. The tests rely on this when they call again after
  // letting the held operations go.
  grpc::Status operator()(Call& call) {
    std::unique_lock lock(mu_);
    ++held_;
    changed_.NotifyAll();
    // The wait gives mu_ up while the task is suspended, which lets further operations enter and
    // be counted, and lets Release set the flag.
    changed_.Wait(lock, [this] { return released_; });
    --held_;
    return Echo(call);
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.NotifyAll();
  }
  // Polls from a test thread (never a task) until n operations hold.
  bool WaitHolding(int n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        // The lock lives only in this inner block; kept across the sleep, it would hold up the
        // operations being waited for.
        std::lock_guard lock(mu_);
        if (held_ >= n) return true;
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
  }

 private:
  std::mutex mu_;
  task::ConditionVariable changed_;
  int held_ = 0;           // Guarded by mu_.
  bool released_ = false;  // Guarded by mu_.
};

// Starts calls on threads of their own and collects their replies.
class CallsInFlight {
 public:
  explicit CallsInFlight(std::string target) : client_(std::move(target)) {}
  void Start(int64_t id) {
    // Each call needs its own thread because client_.Call returns only with the reply. The future
    // of std::async also joins its thread when destroyed, so a test that leaves early still waits
    // for its calls.
    calls_.push_back(std::async(std::launch::async, [this, id] {
      return client_.Call("/Test/echo", Request(id), {}, std::chrono::seconds(60));
    }));
  }
  // Blocks until each call has ended and returns the replies in the order of Start. Clearing the
  // list afterwards makes the object usable for another round.
  std::vector<RawReply> Collect() {
    std::vector<RawReply> replies;
    for (auto& call : calls_) replies.push_back(call.get());
    calls_.clear();
    return replies;
  }

 private:
  // Declared before calls_ so that it is destroyed after it: the futures wait for their threads,
  // which still use this client.
  RawClient client_;
  std::vector<std::future<RawReply>> calls_;
};

// An interceptor that waits (so it runs on the operation's task) and throws.
class ThrowingWaiter final : public Interceptor {
 public:
  std::string_view name() const override { return "throwing"; }
  // Makes the chain run this interceptor on the operation's task, so its exception surfaces there
  // and not in the path of an interceptor that does not wait.
  bool waits() const override { return true; }
  void Intercept(const std::shared_ptr<Call>&, const Next&, Done) override {
    throw std::runtime_error("credential store broke");
  }
};

TEST(RpcServer, CallReachesTheOperationThroughTheChainWithItsLabelDeadlineAndMetadata) {
  auto probe = std::make_shared<ProbeInterceptor>();
  RunningServer running({TestService(Echo)}, {probe});
  ASSERT_NE(running.port(), 0);
  RawClient client(running.target());

  const auto before = Call::Clock::now();
  RawReply reply =
      client.Call("/Test/echo", Request(1), {{"app", "billing"}}, std::chrono::hours(1));
  ASSERT_EQ(reply.code, grpc::StatusCode::OK) << reply.message;
  EXPECT_EQ(reply.bytes, std::string("\x1a\x02\x08\x01", 4));
  {
    // The scope ends before the second call, whose interceptor takes the same mutex; a lock still
    // held here would block that call.
    std::lock_guard<std::mutex> lock(probe->mu);
    EXPECT_EQ(probe->label, "/Test/Echo");
    EXPECT_EQ(probe->app_metadata, "billing");
    EXPECT_GT(probe->deadline, before);
    // The call began before this reading of the clock, so a deadline one hour after its start
    // cannot lie beyond one hour from now.
    EXPECT_LE(probe->deadline, Call::Clock::now() + std::chrono::hours(1));
  }

  // Without a caller deadline the call has none, rather than a date that
  // overflowed.
  reply = client.Call("/Test/echo", Request(0), {}, milliseconds(0));
  ASSERT_EQ(reply.code, grpc::StatusCode::OK) << reply.message;
  // The explicit length keeps the trailing NUL byte; built from the literal alone, the string
  // would stop after its first byte.
  EXPECT_EQ(reply.bytes, std::string("\x1a\x00", 2));
  std::lock_guard<std::mutex> lock(probe->mu);
  EXPECT_EQ(probe->deadline, Call::Clock::time_point::max());
}

TEST(RpcServer, InterceptorAnswerReplacesTheOperation) {
  auto probe = std::make_shared<ProbeInterceptor>();
  probe->refuse = grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "app/token required");
  // Declared before the server, so it outlives the handler that refers to it.
  std::atomic<int> operations{0};
  RunningServer running({TestService([&](Call& call) {
                          ++operations;
                          return Echo(call);
                        })},
                        {probe});
  const RawReply reply = RawClient(running.target()).Call("/Test/echo", Request(1));
  EXPECT_EQ(reply.code, grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(reply.message, "app/token required");
  // The refusal must replace the operation, not merely overwrite its answer, hence the count as
  // well as the status.
  EXPECT_EQ(operations.load(), 0);
}

TEST(RpcServer, UndecodableRequestFailsBeforeAnyInterceptorRuns) {
  auto probe = std::make_shared<ProbeInterceptor>();
  RunningServer running({TestService(Echo)}, {probe});
  RawClient client(running.target());
  // The byte strings carry explicit lengths because they may hold NUL, as the second case does in
  // its first byte.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"truncated varint", std::string("\x08\x80", 2)},
      {"field number zero", std::string("\x00\x01", 2)},
      {"length past the end", std::string("\x0a\x05\x01", 3)},
      {"end group without start", std::string("\x0c", 1)},
  };
  for (const auto& c : cases) {
    const RawReply reply = client.Call("/Test/echo", c.bytes);
    EXPECT_EQ(reply.code, grpc::StatusCode::INTERNAL) << c.name;
    EXPECT_EQ(reply.message, kUnmarshalError) << c.name;
  }
  // Checked after all four cases: a single one that reached the chain would make the count
  // nonzero.
  EXPECT_EQ(probe->calls.load(), 0);
}

TEST(RpcServer, ExceptionFromTheOperationAnswersInternalAndServingGoesOn) {
  RunningServer running({TestService([](Call& call) -> grpc::Status {
                          const auto& in = static_cast<const AddUsePersonReq&>(call.request());
                          // The value 13 only selects the failing path; other ids are echoed, so
                          // one server shows both the failure and the recovery.
                          if (in.wait_empower_id() == 13) throw std::runtime_error("boom");
                          return Echo(call);
                        })},
                        {});
  RawClient client(running.target());
  RawReply reply = client.Call("/Test/echo", Request(13));
  EXPECT_EQ(reply.code, grpc::StatusCode::INTERNAL);
  EXPECT_EQ(reply.message, "panic: boom");
  // The same client and server are used again, which shows that the exception ended one call and
  // not the serving.
  reply = client.Call("/Test/echo", Request(1));
  EXPECT_EQ(reply.code, grpc::StatusCode::OK) << reply.message;
}

TEST(RpcServer, CallerGivingUpCancelsTheCall) {
  // Carries what the operation saw back to the test thread. A promise takes one value only, so
  // this handler suits exactly one call.
  std::promise<bool> seen;
  RunningServer running({TestService([&](Call& call) {
                          // The operation runs on a task: it waits by sleeping, never by
                          // blocking the loop that must read the caller's reset.
                          const auto limit =
                              std::chrono::steady_clock::now() + std::chrono::minutes(1);
                          // The one-minute limit turns a cancellation that never arrives into a
                          // failed check instead of a test that hangs.
                          while (!call.cancelled() && std::chrono::steady_clock::now() < limit) {
                            task::SleepUntil(std::chrono::steady_clock::now() + milliseconds(5));
                          }
                          seen.set_value(call.cancelled());
                          return Echo(call);
                        })},
                        {});
  const RawReply reply =
      RawClient(running.target()).Call("/Test/echo", Request(1), {}, milliseconds(300));
  EXPECT_EQ(reply.code, grpc::StatusCode::DEADLINE_EXCEEDED);
  // The caller gives up after 300 ms by its own clock, possibly before the operation has noticed,
  // so the result is awaited here and not read at once.
  EXPECT_TRUE(seen.get_future().get());
}

TEST(RpcServer, UnknownPathsAnswerUnimplementedWithTheServiceAndMethod) {
  RunningServer running({TestService(Echo)}, {});
  RawClient client(running.target());
  // Matching is exact and case-sensitive: the label /Test/Echo is not a callable path, and test is
  // not Test. An empty method name leaves two blanks in the message.
  const struct {
    const char* path;
    const char* message;
  } cases[] = {
      {"/Test/Echo", "unknown method Echo for service Test"},
      {"/Test/", "unknown method  for service Test"},
      {"/test/echo", "unknown service test"},
      {"/pkg.Test/echo", "unknown service pkg.Test"},
      {"/grpc.health.v1.Health/Probe", "unknown method Probe for service grpc.health.v1.Health"},
      // Reflection is off here, so its service is unknown.
      {"/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
       "unknown service grpc.reflection.v1alpha.ServerReflection"},
  };
  for (const auto& c : cases) {
    const RawReply reply = client.Call(c.path, "");
    EXPECT_EQ(reply.code, grpc::StatusCode::UNIMPLEMENTED) << c.path;
    EXPECT_EQ(reply.message, c.message) << c.path;
  }
}

TEST(RpcServer, HealthReportsEveryRegisteredServiceServing) {
  RunningServer running({TestService(Echo)}, {});
  RawClient client(running.target());
  // The empty name asks about the server as a whole; 1 is SERVING in the standard health protocol.
  EXPECT_EQ(client.HealthStatus(""), 1);
  EXPECT_EQ(client.HealthStatus("Test"), 1);
  EXPECT_EQ(client.HealthStatus("Other"), -1);  // NOT_FOUND
}

TEST(RpcServer, GracefulStopLetsTheCallInFlightFinish) {
  Hold hold;
  std::promise<void> stop_hook_ran;
  std::atomic<bool> delayed_hook_ran{false};
  RunningServer running(
      {TestService([&](Call& call) { return hold(call); })}, {}, [&](RpcServer& server) {
        server.AddStopHook([&] { stop_hook_ran.set_value(); });
        // Far later than the stop: it runs when serving ends.
        server.AddDelayedStopHook(std::chrono::hours(1), [&] { delayed_hook_ran = true; });
      });
  RawClient client(running.target());
  auto in_flight =
      std::async(std::launch::async, [&] { return client.Call("/Test/echo", Request(1)); });
  // The operation must be running before the stop begins; otherwise the test could not tell a call
  // in flight from one that came too late.
  ASSERT_TRUE(hold.WaitHolding(1));

  // Returns without waiting for the held call, which is released further down on this same thread.
  running.server().Shutdown();
  // The stop hooks run while the call is still held.
  stop_hook_ran.get_future().wait();
  hold.Release();

  const RawReply reply = in_flight.get();
  EXPECT_EQ(reply.code, grpc::StatusCode::OK) << reply.message;
  EXPECT_EQ(reply.bytes, std::string("\x1a\x02\x08\x01", 4));
  EXPECT_EQ(running.Stop(), 0);
  // Read only after Stop has returned, since a hook set for an hour later runs when serving ends.
  EXPECT_TRUE(delayed_hook_ran.load());
}

TEST(RpcServer, CallsBeyondTheOperationsLimitAreRefusedAtOnceAndServingGoesOn) {
  constexpr int kLimit = 6;
  Hold hold;
  RunningServer running({TestService([&](Call& call) { return hold(call); })}, {}, {}, kLimit);
  CallsInFlight held(running.target());
  for (int i = 0; i < kLimit; ++i) held.Start(1);
  // All six places must be taken before the extra calls go out, or one of those would be admitted
  // and held.
  ASSERT_TRUE(hold.WaitHolding(kLimit));

  RawClient client(running.target());
  for (int i = 0; i < 3; ++i) {
    const RawReply refused = client.Call("/Test/echo", Request(2));
    EXPECT_EQ(refused.code, grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(refused.message, "service overloaded");
  }
  // Refused calls do not count as live: after six held and three refused calls, live is 6 and
  // refused is 3. The counters are read again below, after the release.
  const auto counts = running.server().operation_counts();
  EXPECT_EQ(counts->limit, kLimit);
  EXPECT_EQ(counts->live.load(), kLimit);
  EXPECT_EQ(counts->refused.load(), 3);

  hold.Release();
  for (const RawReply& reply : held.Collect()) EXPECT_EQ(reply.code, grpc::StatusCode::OK);
  // The limit counts live operations, so room comes back as they end (each
  // just after its answer).
  EXPECT_EQ(client.Call("/Test/echo", Request(3)).code, grpc::StatusCode::OK);
  // An operation leaves the count slightly after its answer goes out, so the zero is polled for,
  // not expected at once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (counts->live.load() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_EQ(counts->live.load(), 0);
}

TEST(RpcServer, ACallForWhichNoTaskCanBeHadIsRefusedAndTheProcessGoesOn) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer maps memory of its own for every thread and call it
  // follows, out of the same kernel map budget that this test exhausts.
  GTEST_SKIP() << "exhausts the map budget ThreadSanitizer itself needs";
#endif
  RunningServer running({TestService(Echo)}, {});
  RawClient client(running.target());
  // Shows that this very request succeeds beforehand, so the later refusal can be put down to the
  // missing stacks.
  ASSERT_EQ(client.Call("/Test/echo", Request(1)).code, grpc::StatusCode::OK);

  // Every stack the process may have is taken, as the kernel's map limit
  // would leave it.
  task::internal::StackPool& stacks = task::internal::StackPool::Get();
  std::vector<void*> taken;
  try {
    // The loop has no other exit: it takes stacks until the pool throws NoStack.
    for (;;) taken.push_back(stacks.Take());
  } catch (const task::internal::NoStack&) {
  }
  const RawReply refused = client.Call("/Test/echo", Request(1));
  // The stacks go back before the checks, and before the last call, which needs one for its task.
  for (void* top : taken) stacks.Give(top);
  EXPECT_EQ(refused.code, grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(refused.message, "service overloaded");
  // A call without a task is counted and answered like one over the operations limit.
  EXPECT_EQ(running.server().operation_counts()->refused.load(), 1);
  EXPECT_EQ(client.Call("/Test/echo", Request(1)).code, grpc::StatusCode::OK);
}

TEST(RpcServer, AnInterceptorThatThrowsOnTheTaskAnswersInternal) {
  std::atomic<int> operations{0};
  RunningServer running({TestService([&](Call& call) {
                          ++operations;
                          return Echo(call);
                        })},
                        {std::make_shared<ThrowingWaiter>()});
  const RawReply reply = RawClient(running.target()).Call("/Test/echo", Request(1));
  EXPECT_EQ(reply.code, grpc::StatusCode::INTERNAL);
  // The exception's text follows the same "panic: " prefix as one thrown by an operation.
  EXPECT_EQ(reply.message, "panic: credential store broke");
  EXPECT_EQ(operations.load(), 0);
}

// A call in progress is never answered by the stop itself, however long it
// runs: the stop waits for it (SIGTERM's forced end bounds that wait in the
// service), and its own answer reaches the caller.
TEST(RpcServer, TheStopWaitsForACallInProgressAndNeverAnswersItItself) {
  Hold hold;
  RunningServer running({TestService([&](Call& call) { return hold(call); })}, {});
  CallsInFlight held(running.target());
  held.Start(1);
  ASSERT_TRUE(hold.WaitHolding(1));

  running.server().Shutdown();
  // Stop blocks until the held call ends, so it runs on another thread while this one checks that
  // it is still waiting and then releases the call.
  auto status = std::async(std::launch::async, [&] { return running.Stop(); });
  // Past the point where connections without calls are closed.
  EXPECT_EQ(status.wait_for(std::chrono::milliseconds(5000)), std::future_status::timeout);
  hold.Release();
  const std::vector<RawReply> replies = held.Collect();
  EXPECT_EQ(replies[0].code, grpc::StatusCode::OK) << replies[0].message;
  EXPECT_EQ(status.get(), 0);
  EXPECT_EQ(running.server().operations_running(), 0);
}

TEST(RpcServer, FailingStartHookFailsTheStartBeforeListening) {
  RpcServerOptions options;
  options.listen_on = "127.0.0.1:0";
  options.handle_sigterm = false;
  RpcServer server(std::move(options));
  bool registered = false;
  // A hook that returns a string reports a failure; the start then ends with status 2.
  server.AddStartHook([] { return std::optional<std::string>("etcd unreachable"); });
  server.SetRegistrar([&](RpcServer&) { registered = true; });
  EXPECT_EQ(server.Start(), 2);
  // Start has already returned, so nothing is left to wait for; 0 stands for no port being served.
  EXPECT_EQ(server.WaitUntilServing(), 0);
  // The registrar runs only after the start hooks have succeeded, so a failed hook leaves the
  // services unregistered.
  EXPECT_FALSE(registered);
}

}  // namespace
}  // namespace corvex::framework
