// Publishes the service in the etcd registry for as long as it serves.
//
// Publish grants a 10-second lease and writes Key + "/" + <lease id in
// decimal> = address under it, then keeps the lease alive from a background
// thread (one renewal about every 3 seconds). When the lease is lost (etcd
// restarted or forgot it, the keep-alive lapsed, the lease was revoked by
// someone else) the thread registers again under a new lease, retrying each
// second while etcd is unreachable. Revoke stops the thread and revokes the
// lease, which removes the key.
//
// Thread safety: Publish and Revoke are called once each, from the thread
// that starts and stops the server (Revoke may come from a signal-watching
// thread); current_key() and registered() may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "framework/registry/etcd_client.h"
#include "framework/registry/registry_options.h"

namespace corvex::framework::registry {

class Registrar {
 public:
  static constexpr int64_t kLeaseSeconds = 10;

  // `address` is the value to publish, usually PublishedAddress(ListenOn).
  Registrar(RegistryOptions options, std::string address);
  ~Registrar();  // Stops the keep-alive thread; does not revoke.

  Registrar(const Registrar&) = delete;
  Registrar& operator=(const Registrar&) = delete;

  // Registers once, synchronously; the error text when etcd cannot be reached
  // or refuses. On success the keep-alive thread runs until Revoke.
  std::optional<std::string> Publish();

  // Stops renewing and revokes the current lease. Safe to call more than once.
  void Revoke();

  // The key currently published, empty while unregistered.
  std::string current_key() const;

  // Whether the key is in etcd as far as this instance can know: published,
  // and its lease granted or renewed within the lease's time to live. False
  // while etcd is unreachable past that time, between losing a lease and
  // registering again, and after Revoke. A key deleted by hand while its
  // lease lives is not noticed.
  bool registered() const;

 private:
  // Connects, grants a lease and writes the key. Sets client_ and lease_id_.
  std::optional<std::string> Register();
  void KeepAliveLoop();
  // Waits `delay` or until Revoke; false when stopping.
  bool Pause(std::chrono::milliseconds delay);

  const RegistryOptions options_;
  const std::string address_;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;                             // Guarded by mu_.
  std::shared_ptr<EtcdClient> client_;                // Guarded by mu_.
  int64_t lease_id_ = 0;                              // Guarded by mu_.
  std::string key_;                                   // Guarded by mu_.
  std::chrono::steady_clock::time_point lease_ends_;  // Guarded by mu_.
  EtcdClient::KeepAlive* keep_alive_ = nullptr;       // Guarded by mu_; cancelled on Revoke.
  std::thread keeper_;
};

}  // namespace corvex::framework::registry
