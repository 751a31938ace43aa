// The server's call interceptors: panic recovery, circuit breaker, adaptive
// load shedding, time-out and authentication.
//
// Each factory returns an interceptor that is safe to share between threads
// and to keep for the life of the server. The composition root puts them in a
// Chain, in the order (and for the reasons) framework/startup/interceptor_list.h
// states.
//
// The factories take plain options, not the configuration record, so that the
// interceptors can be built and tested without a configuration file.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/call/interceptor.h"

namespace corvex::framework::interceptors {

using SteadyClock = std::chrono::steady_clock;
// A clock the tests can move by hand; an empty function means the real one.
using NowFunction = std::function<SteadyClock::time_point()>;

// Any exception escaping the rest of the chain is logged with the call stack
// and the trace id, and answers INTERNAL "panic: " + what() ("panic: unknown"
// for anything that is not a std::exception).
std::shared_ptr<Interceptor> NewRecoveryInterceptor();

// Answers the call at the deadline `timeout` from now or the caller's,
// whichever comes first, with DEADLINE_EXCEEDED "context deadline exceeded"
// (CANCELLED "context canceled" when the caller cancels first), while the
// operation runs on to its end. An exception from the operation in time
// reaches recovery; a later one is logged. The deadline is an entry of one
// timer thread, and the operation goes on on its own task
// (framework/call/interceptor.h), so a time-out holds no thread of its own.
std::shared_ptr<Interceptor> NewTimeoutInterceptor(std::chrono::milliseconds timeout);

struct BreakerOptions {
  NowFunction now;
  // Uniform in [0, 1); an empty function means a per-thread generator.
  std::function<double()> random;
};

// Adaptive client-side throttling per method label over a 10 s window: a call
// is refused with UNAVAILABLE "circuit breaker is open" with the probability
// max(0, (requests - 5 - 1.5 * accepts) / (requests + 1)). Only server faults
// count against a method: DEADLINE_EXCEEDED, INTERNAL, UNAVAILABLE, DATA_LOSS,
// UNIMPLEMENTED and exceptions. A caller's mistake (bad argument, missing
// credentials, cancellation) and the shedder's UNKNOWN "service overloaded"
// count as accepted: shedding already protects the server and its answer must
// reach the caller as it is.
std::shared_ptr<Interceptor> NewBreakerInterceptor(BreakerOptions options = {});

// Counters of the load shedder, for metrics.
struct SheddingStats {
  int64_t shed = 0;       // calls refused since start
  int64_t passed = 0;     // calls that ran to their end since start
  int64_t in_flight = 0;  // calls running now
  int64_t cpu = 0;        // smoothed CPU usage, per mille
};

class SheddingInterceptor : public Interceptor {
 public:
  virtual SheddingStats stats() const = 0;
};

struct SheddingOptions {
  // Shed only while CPU usage is above this, per mille of the CPUs the process
  // may use (and for one second after the last refusal).
  int64_t cpu_threshold = 900;
  // False (or a threshold of 0 or less) makes the interceptor a pass-through
  // and starts no sampler.
  bool enabled = true;
  // CPU usage in per mille; empty means the process's own usage sampled from
  // the OS every 250 ms and smoothed (see internal/cpu_sampler.h).
  std::function<int64_t()> cpu;
  NowFunction now;
};

// Refuses a call with UNKNOWN "service overloaded", without running it, while
// the CPU is over the threshold and more calls are in flight than the best
// recent throughput times the lowest recent latency can carry.
std::shared_ptr<SheddingInterceptor> NewSheddingInterceptor(SheddingOptions options);

struct AuthOptions {
  std::string host;  // host:port; for a cluster, seed nodes separated by commas
  std::string type;  // "node" or "cluster"
  std::string pass;  // AUTH password; empty sends none
  bool tls = false;
  // Verify the store's certificate against the system's trust store (and
  // SSL_CERT_FILE / SSL_CERT_DIR). Off by default: stores usually carry
  // certificates of a private CA, and the configuration names no CA file.
  bool tls_verify = false;
  std::string key;  // the hash that maps application names to tokens
  // A failed lookup answers INTERNAL when true and lets the call pass when false.
  bool strict_control = false;
  // Bound on one whole lookup, connecting and redirects included, so a hung
  // store cannot hold a call longer than this.
  std::chrono::milliseconds io_timeout{1000};
  NowFunction now;  // for the token cache
};

// The start-up checks of the credential store: "empty redis host", "empty
// redis type" or "empty redis key" for the first that fails, else nothing.
std::optional<std::string> CheckAuthOptions(const AuthOptions& options);

// Requires metadata "app" and "token" (else UNAUTHENTICATED "app/token
// required"); the token must equal field `app` of hash `key` (else
// UNAUTHENTICATED "access denied"). Looked-up tokens are cached for 5 minutes.
// The store is not contacted until the first call. A lookup suspends the
// operation's task (the interceptor waits()), within io_timeout.
std::shared_ptr<Interceptor> NewAuthInterceptor(AuthOptions options);

}  // namespace corvex::framework::interceptors
