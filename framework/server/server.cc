/*
 * Takes a server from configuration to graceful stop. Start builds chain, health service, routes
 * and listener, then blocks on changed_ while connections are served elsewhere. Shutdown records
 * the request and, if the server is serving, starts two threads: StopGracefully drains calls and
 * connections and sets stop_done_, while RunDelayedStopHooks runs the timed hooks, early once
 * serving_ended_ is set. These flags, state_, port_ and stop_began_ are shared between threads
 * under mu_.
 */
#include "framework/server/server.h"

#include <grpc/support/log.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <new>
#include <set>

#include "framework/log/log.h"
#include "framework/log/stderr_line.h"
#include "framework/server/internal/builtin/health_service.h"
#include "framework/server/internal/grpc/open_calls.h"
#include "framework/server/internal/http2/h2_connection.h"
#include "framework/server/internal/http2/listener.h"
#include "framework/server/internal/http2/memory_budget.h"
#include "framework/server/internal/process/termination_watcher.h"
#include "framework/server/internal/server_routes.h"
#include "framework/server/stop_timeline.h"
#include "lib/task/task.h"

namespace corvex::framework {
namespace {

// The stop's moments (stop_timeline.h).
using stop_timeline::kCloseIdleConnections;
using stop_timeline::kLastAnswersGrace;
using stop_timeline::kLeaveOperations;

// gRPC's own diagnostics (its clients: the registry's) join the service's log instead of appearing
// as foreign lines on standard error.
void ForwardGrpcLog(gpr_log_func_args* args) {
  const std::string line = std::string("grpc: ") + args->message;
  if (args->severity == GPR_LOG_SEVERITY_ERROR) {
    log::Error(line);
  } else {
    log::Debug(line);
  }
}

// A hook is foreign code run on a thread of the server; its failure must not
// take the stop with it.
void RunHook(const RpcServer::StopHook& hook) {
  // An exception that leaves a std::thread's function ends the process through std::terminate, so
  // the second handler is needed too, for thrown values that are no std::exception.
  try {
    hook();
  } catch (const std::exception& e) {
    log::Error(std::string("stop hook failed: ") + e.what());
  } catch (...) {
    log::Error("stop hook failed");
  }
}

}  // namespace

RpcServer::RpcServer(RpcServerOptions options)
    : options_(std::move(options)),
      budget_(std::make_shared<internal::MemoryBudget>(options_.connection_limits.max_held_bytes)),
      operation_counts_(std::make_shared<OperationCounts>(options_.max_operations)),
      open_calls_(std::make_unique<internal::OpenCalls>()),
      connections_(std::make_unique<internal::ConnectionSet>()),
      listener_(std::make_unique<internal::Listener>()) {
  static std::once_flag grpc_log_once;
  std::call_once(grpc_log_once, [] { gpr_set_log_function(ForwardGrpcLog); });
}

RpcServer::~RpcServer() {
  Shutdown();
  {
    // Set before the joins so that delayed hooks still waiting run now instead of at their delay.
    // Neither thread is joinable when the server never served or Start has joined them.
    std::unique_lock<std::mutex> lock(mu_);
    serving_ended_ = true;
  }
  changed_.notify_all();
  if (stopper_.joinable()) stopper_.join();
  if (delayed_stopper_.joinable()) delayed_stopper_.join();
  // Tasks of operations may still run and point at the chain and at this
  // server's group: they must end first, however long that takes.
  operations_.WaitIdle(std::chrono::steady_clock::time_point::max());
}

int64_t RpcServer::held_bytes() const { return budget_->held(); }

size_t RpcServer::connections_open() const { return connections_->size(); }

std::shared_ptr<const ConnectionUsage> RpcServer::connection_usage() const { return budget_; }

void RpcServer::RegisterService(const ServiceDesc& desc) { services_.push_back(desc); }

int RpcServer::Start() {
  std::unique_ptr<internal::TerminationWatcher> watcher;
  // Set by the watcher's thread, read after it is known to have run.
  auto signalled = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> signalled_before_start{false};
  if (options_.handle_sigterm) {
    watcher = internal::TerminationWatcher::TakeProcessWatcher();
    if (watcher) {
      watcher->SetOnSignal([this, &signalled_before_start, signalled] {
        signalled_before_start = true;
        *signalled = true;
        Shutdown();
      });
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    state_ = signalled_before_start ? State::kEnded : State::kStarting;
    // The stop window counts from the signal; Start comes after it.
    if (signalled_before_start) stop_began_ = std::chrono::steady_clock::now();
  }
  if (signalled_before_start) {
    changed_.notify_all();
    KeepWatchingToTheEnd(std::move(watcher));
    return 0;
  }
  if (watcher) {
    // The first callback refers to a local of this call, so it is replaced by one that holds only
    // the server and the shared flag.
    watcher->SetOnSignal([this, signalled] {
      *signalled = true;
      Shutdown();
    });
  }
  for (const StartHook& hook : start_hooks_) {
    if (std::optional<std::string> error = hook()) return Fail(*error);
  }
  // Must come before BuildAndListen, which moves services_ into the routes; a service registered
  // later would not be served.
  if (registrar_) registrar_(*this);
  if (std::string error; !BuildAndListen(&error)) return Fail(error);

  if (options_.handle_sigterm && !watcher) {
    watcher = std::make_unique<internal::TerminationWatcher>([this, signalled] {
      *signalled = true;
      Shutdown();
    });
  }
  {
    // A Shutdown during the start only set stop_requested_. Checking it under the lock that sets
    // kServing means the stop is begun either here or by Shutdown, never by both or neither.
    std::lock_guard<std::mutex> lock(mu_);
    state_ = State::kServing;
    if (stop_requested_) BeginStopLocked();
  }
  changed_.notify_all();

  {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [this] { return stop_done_; });
    // Releases delayed hooks whose time has not come; otherwise joining delayed_stopper_ below
    // would last until the longest delay.
    serving_ended_ = true;
  }
  changed_.notify_all();
  stopper_.join();
  delayed_stopper_.join();
  // Calls are answered; what a time-out or the stop answered early may
  // still run.
  if (!operations_.WaitIdle(stop_deadline())) {
    log::Info("stop: " + std::to_string(operations_.live()) +
              " operations still running after 5.2s, left behind");
  }
  // After a SIGTERM the forced end must hold until the process has ended,
  // whatever the entry point still does.
  if (*signalled) {
    KeepWatchingToTheEnd(std::move(watcher));
  } else {
    watcher.reset();
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    state_ = State::kEnded;
  }
  changed_.notify_all();
  return 0;
}

void RpcServer::KeepWatchingToTheEnd(std::unique_ptr<internal::TerminationWatcher> watcher) {
  // Never destroyed: its thread ends the process 5.5 s after the signal.
  static std::vector<internal::TerminationWatcher*>* const kept =
      new std::vector<internal::TerminationWatcher*>();
  static std::mutex kept_mu;
  if (!watcher) return;
  std::lock_guard lock(kept_mu);
  kept->push_back(watcher.release());
}

int RpcServer::Fail(const std::string& error) {
  log::Error(error);
  log::WriteStderrLine(error);
  {
    std::lock_guard<std::mutex> lock(mu_);
    state_ = State::kEnded;
  }
  changed_.notify_all();
  return 2;
}

// Listening comes last because the accept callback uses routes_, which are built from the chain,
// the open calls and the health service.
bool RpcServer::BuildAndListen(std::string* error) {
  chain_ = std::make_shared<const Chain>(options_.interceptors, &operations_, operation_counts_);
  std::set<std::string, std::less<>> served;
  for (const ServiceDesc& desc : services_) served.insert(desc.service_name);
  if (options_.health) {
    served.insert("");
    health_ = std::make_unique<internal::HealthService>(std::move(served));
  }
  routes_ = std::make_unique<internal::ServerRoutes>(std::move(services_), chain_, *open_calls_,
                                                     health_.get(), options_.reflection);
  services_.clear();
  const int port = listener_->Listen(options_.listen_on, error);
  if (port == 0) return false;
  listener_->Start([this](int fd) {
    internal::ServeConnection(fd, *routes_, options_.connection_limits, *budget_, *connections_);
  });
  std::lock_guard<std::mutex> lock(mu_);
  port_ = port;
  return true;
}

void RpcServer::Shutdown() {
  std::lock_guard<std::mutex> lock(mu_);
  if (stop_requested_) return;
  stop_requested_ = true;
  // In other states only the flag is kept: before serving, Start acts on it; after kEnded no
  // thread may start, as Start is no longer there to join it.
  if (state_ == State::kServing) BeginStopLocked();
}

// The caller holds mu_, so Start cannot see stop_done_ and join before both thread members are
// assigned.
void RpcServer::BeginStopLocked() {
  const auto began = std::chrono::steady_clock::now();
  stop_began_ = began;
  stopper_ = std::thread([this] { StopGracefully(); });
  delayed_stopper_ = std::thread([this, began] { RunDelayedStopHooks(began); });
}

void RpcServer::StopGracefully() {
  std::vector<std::thread> hooks;
  hooks.reserve(stop_hooks_.size());
  // Each thread borrows its hook from stop_hooks_ and is joined before this method ends. A slow
  // hook therefore delays stop_done_, and with it the return of Start.
  for (const StopHook& hook : stop_hooks_) hooks.emplace_back([&hook] { RunHook(hook); });
  if (health_) health_->Stop();
  std::chrono::steady_clock::time_point began;
  {
    std::lock_guard<std::mutex> lock(mu_);
    began = stop_began_;
  }
  listener_->Stop();
  connections_->StopAll();
  // Calls get two waits: until 4.7 s after the stop began, then without limit once idle
  // connections are closed, because this method does not cut off calls in progress.
  if (!open_calls_->WaitEmpty(began + kCloseIdleConnections)) {
    connections_->CloseIdle();
    open_calls_->WaitEmpty(std::chrono::steady_clock::time_point::max());
  }
  // The later moment wins. Calls done 2 s into the stop give max(4.7, 2.2), so connections have
  // until 4.7 s to close; calls done at 5 s give max(4.7, 5.2), so the last answers still get
  // their 200 ms.
  const auto close_by =
      std::max(began + kCloseIdleConnections, std::chrono::steady_clock::now() + kLastAnswersGrace);
  if (!connections_->WaitAllClosed(close_by)) {
    connections_->CloseAll();
    connections_->WaitAllClosed(std::chrono::steady_clock::time_point::max());
  }
  for (std::thread& hook : hooks) hook.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_done_ = true;
  }
  changed_.notify_all();
}

void RpcServer::RunDelayedStopHooks(std::chrono::steady_clock::time_point stop_began) {
  // Hooks run one after another by delay, and the stable sort keeps equal delays in the order they
  // were added. With delays of 3 s and 1 s, the 1 s hook runs first; if serving ends at 2 s, the
  // other runs then.
  auto hooks = delayed_stop_hooks_;
  std::stable_sort(hooks.begin(), hooks.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [delay, hook] : hooks) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      changed_.wait_until(lock, stop_began + delay, [this] { return serving_ended_; });
    }
    RunHook(hook);
  }
}

std::chrono::steady_clock::time_point RpcServer::stop_deadline() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Adding 5.2 s to max() would overflow the clock's signed count, so the value for no stop is
  // returned unchanged.
  if (stop_began_ == std::chrono::steady_clock::time_point::max()) return stop_began_;
  return stop_began_ + kLeaveOperations;
}

int RpcServer::WaitUntilServing() {
  std::unique_lock<std::mutex> lock(mu_);
  // Without kEnded in the condition, a caller would wait forever after a failed start.
  changed_.wait(lock, [this] { return state_ == State::kServing || state_ == State::kEnded; });
  return state_ == State::kServing ? port_ : 0;
}

}  // namespace corvex::framework
