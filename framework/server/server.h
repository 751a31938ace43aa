// The RPC server: gRPC over HTTP/2 served on the task loops, with the
// service's own routing, decoding, interceptor chain, health service and
// graceful stop.
//
// A server is made once with its options, given its services (directly or
// through the registrar that Start calls), and started. Start blocks while
// serving:
//   1. runs the start hooks in order (e.g. publishing in the registry); an
//      error text from one fails the start;
//   2. calls the registrar, which registers the services;
//   3. listens on listen_on over TCP (":8080" means every interface), with
//      the standard health service when enabled (SERVING for "" and every
//      registered service) and server reflection when enabled;
//   4. serves until Shutdown or SIGTERM.
// A failed start logs the error through the framework logger, writes it on
// standard error with the date and returns 2; a graceful stop returns 0.
//
// Calls: each connection belongs to one task loop (lib/task), which reads
// its frames, decodes each call (an undecodable request answers INTERNAL
// without running anything), runs the interceptors that never wait, then the
// rest of the chain and the operation on a task of the same loop, and writes
// the answer: one thread carries a call from its request's bytes to its
// answer, and a waiting operation holds no thread at all (see
// interceptor.h). An exception that escapes the chain answers INTERNAL
// "panic: ...". HTTP/2 is nghttp2's (internal/http2/); the limits a connection has
// are in server_options.h.
// Paths nobody registered answer UNIMPLEMENTED with "unknown service ..." or
// "unknown method ... for service ...".
//
// Limits: at most options.max_operations operations live at once, answered
// or not (a time-out answers a call while its operation runs on); a call
// beyond that, or one for which no task can be had, is refused at once with
// UNKNOWN "service overloaded" (see interceptor.h). operation_counts() shows
// the limit, the live operations and the refusals.
//
// Stopping: Shutdown (and SIGTERM, when handle_sigterm is set) reports health
// NOT_SERVING (health watchers get it and their streams end), accepts no more
// connections and sends every connection GOAWAY (no new calls, calls in
// progress run to their end) while the stop hooks run side by side; each delayed stop hook
// runs at its delay after the stop began, or when serving ends if that comes
// first. Calls in progress are never answered by the stop itself: one still
// running 5.5 s after SIGTERM meets the forced end (termination.h).
// Connections with no call in progress are closed 4.7 s after the stop
// began, the others once their calls are answered. Once every call is
// answered, Start waits for the operations still running (a time-out
// answered their calls) until stop_deadline(), logs how many it leaves
// behind and returns 0 (see termination.h for the signal mask this needs).
// A SIGTERM that came before Start (during start-up) makes Start return 0 at
// once.
//
// Thread safety: configure (Register*, Set*, Add*) before Start, from one
// thread. Shutdown and WaitUntilServing may be called from any thread. The
// server must outlive every operation its calls started (operations that a
// time-out abandoned included); the entry point keeps it until the process
// ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/call/interceptor.h"
#include "framework/call/service_desc.h"
#include "framework/server/connection_usage.h"
#include "framework/server/server_options.h"

namespace corvex::framework {

namespace internal {
class ConnectionSet;
class HealthService;
class Listener;
class MemoryBudget;
class OpenCalls;
class ServerRoutes;
class TerminationWatcher;
}  // namespace internal

class RpcServer {
 public:
  using StartHook = std::function<std::optional<std::string>()>;
  using StopHook = std::function<void()>;
  using Registrar = std::function<void(RpcServer&)>;

  explicit RpcServer(RpcServerOptions options);
  ~RpcServer();

  RpcServer(const RpcServer&) = delete;
  RpcServer& operator=(const RpcServer&) = delete;

  // Adds a service; before Start or from the registrar.
  void RegisterService(const ServiceDesc& desc);
  void SetRegistrar(Registrar registrar) { registrar_ = std::move(registrar); }
  void AddStartHook(StartHook hook) { start_hooks_.push_back(std::move(hook)); }
  void AddStopHook(StopHook hook) { stop_hooks_.push_back(std::move(hook)); }
  void AddDelayedStopHook(std::chrono::milliseconds delay, StopHook hook) {
    delayed_stop_hooks_.emplace_back(delay, std::move(hook));
  }

  // Serves until stopped; 0 after a graceful stop, 2 when the start failed.
  // Call once.
  int Start();

  // Begins the graceful stop and returns at once; does nothing the second
  // time. Before Start has begun serving, the stop waits for it.
  void Shutdown();

  // Blocks until Start serves or fails; the bound port, or 0 when the start
  // failed or serving has ended.
  int WaitUntilServing();

  // Until when the stop lets work go on that calls started (operations, and
  // the follow-ups that the entry point drains): 5.2 s after the stop began,
  // which leaves the entry point time to flush its output before SIGTERM's
  // forced end at 5.5 s. Time point max() before a stop.
  std::chrono::steady_clock::time_point stop_deadline() const;

  // Operations started and not yet ended.
  int64_t operations_running() const { return operations_.live(); }

  // The operations' limit, live count and refusals, for metrics; shared so
  // that a reader may outlive the server.
  std::shared_ptr<const OperationCounts> operation_counts() const { return operation_counts_; }

  // What the connections hold for their callers now (requests, answers not
  // yet taken), as the server's memory budget counts it, and how many are open.
  int64_t held_bytes() const;
  size_t connections_open() const;
  // The same, for metrics; shared so that a reader may outlive the server.
  std::shared_ptr<const ConnectionUsage> connection_usage() const;

 private:
  enum class State { kIdle, kStarting, kServing, kEnded };

  int Fail(const std::string& error);
  static void KeepWatchingToTheEnd(std::unique_ptr<internal::TerminationWatcher> watcher);
  bool BuildAndListen(std::string* error);
  void BeginStopLocked();
  void StopGracefully();
  void RunDelayedStopHooks(std::chrono::steady_clock::time_point stop_began);

  const RpcServerOptions options_;
  // What every connection together holds for its callers.
  const std::shared_ptr<internal::MemoryBudget> budget_;
  Registrar registrar_;
  std::vector<StartHook> start_hooks_;
  std::vector<StopHook> stop_hooks_;
  std::vector<std::pair<std::chrono::milliseconds, StopHook>> delayed_stop_hooks_;
  std::vector<ServiceDesc> services_;

  std::shared_ptr<const Chain> chain_;
  task::Group operations_;
  const std::shared_ptr<OperationCounts> operation_counts_;
  const std::unique_ptr<internal::OpenCalls> open_calls_;
  std::unique_ptr<internal::HealthService> health_;
  std::unique_ptr<internal::ServerRoutes> routes_;
  const std::unique_ptr<internal::ConnectionSet> connections_;
  const std::unique_ptr<internal::Listener> listener_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  State state_ = State::kIdle;   // Guarded by mu_.
  int port_ = 0;                 // Guarded by mu_.
  bool stop_requested_ = false;  // Guarded by mu_.
  bool serving_ended_ = false;   // Guarded by mu_; wakes the delayed stop hooks.
  bool stop_done_ = false;       // Guarded by mu_; every call answered, connections closed.
  std::chrono::steady_clock::time_point stop_began_ =
      std::chrono::steady_clock::time_point::max();  // Guarded by mu_.
  std::thread stopper_;                              // Started under mu_, joined by Start.
  std::thread delayed_stopper_;                      // Started under mu_, joined by Start.
};

}  // namespace corvex::framework
