/*
 * Keeps one leased key in etcd for a server, with a background thread doing the renewing. Publish
 * runs Register on the caller's thread and starts KeepAliveLoop only on success; the loop renews
 * over a stream, reconnects under the same lease when the stream breaks, and calls Register again
 * when the lease is gone. The caller and the loop share the connection, lease, key and expiry
 * under mu_. Stopping sets stopping_ under that mutex, cancels the open stream and wakes the loop,
 * which is joined before the object goes away.
 */
#include "framework/registry/registrar.h"

#include "framework/log/log.h"

namespace corvex::framework::registry {
namespace {

// With a 10-second lease, a failed renewal still leaves about 7 seconds to reconnect before the
// lease runs out.
constexpr std::chrono::milliseconds kRenewEvery{3000};
constexpr std::chrono::milliseconds kRetryEvery{1000};

enum class Renewal { kStopping, kStreamBroken, kLeaseGone };

}  // namespace

Registrar::Registrar(RegistryOptions options, std::string address)
    : options_(std::move(options)), address_(std::move(address)) {}

Registrar::~Registrar() {
  {
    // The flag changes under mu_ so that Pause cannot check it, miss the notify and sleep out its
    // delay.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    if (keep_alive_ != nullptr) keep_alive_->Cancel();
  }
  wake_.notify_all();
  if (keeper_.joinable()) keeper_.join();
}

std::optional<std::string> Registrar::Publish() {
  if (auto error = Register()) return error;
  keeper_ = std::thread([this] { KeepAliveLoop(); });
  return std::nullopt;
}

std::optional<std::string> Registrar::Register() {
  auto [client, error] = EtcdClient::Connect(options_);
  if (!client) return error;
  int64_t lease_id = 0;
  // Taken before asking, so that the lease is never thought to outlive etcd's.
  const auto asked = std::chrono::steady_clock::now();
  if (auto error = client->Grant(kLeaseSeconds, &lease_id)) return error;
  const std::string key = options_.Key + "/" + std::to_string(lease_id);
  // On failure the lease is given back, or it would linger in etcd until it expired.
  if (auto error = client->Put(key, address_, lease_id)) {
    client->Revoke(lease_id);
    return error;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) {
    // Revoke ran while this registration was under way: take it back.
    client->Revoke(lease_id);
    return "registry is stopping";
  }
  client_ = std::move(client);
  lease_id_ = lease_id;
  key_ = key;
  lease_ends_ = asked + std::chrono::seconds(kLeaseSeconds);
  return std::nullopt;
}

void Registrar::Revoke() {
  std::shared_ptr<EtcdClient> client;
  int64_t lease_id = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    if (keep_alive_ != nullptr) keep_alive_->Cancel();
    client = client_;
    lease_id = lease_id_;
    // Zeroing the lease makes a second call skip etcd and go straight to the join check.
    lease_id_ = 0;
    key_.clear();
    lease_ends_ = {};
  }
  wake_.notify_all();
  if (lease_id != 0) {
    // The connection may be gone or its auth token expired: one fresh try.
    std::optional<std::string> error =
        client ? client->Revoke(lease_id) : std::optional<std::string>("no connection");
    if (error) {
      auto [fresh, connect_error] = EtcdClient::Connect(options_);
      error = fresh ? fresh->Revoke(lease_id) : connect_error;
    }
    if (error) log::Error("registry: revoke lease: " + *error);
  }
  if (keeper_.joinable()) keeper_.join();
}

std::string Registrar::current_key() const {
  std::lock_guard<std::mutex> lock(mu_);
  return key_;
}

bool Registrar::registered() const {
  std::lock_guard<std::mutex> lock(mu_);
  // key_ keeps the old key while a lost lease is being replaced, so the expiry has to decide as
  // well.
  return !key_.empty() && std::chrono::steady_clock::now() < lease_ends_;
}

bool Registrar::Pause(std::chrono::milliseconds delay) {
  std::unique_lock<std::mutex> lock(mu_);
  return !wake_.wait_for(lock, delay, [this] { return stopping_; });
}

void Registrar::KeepAliveLoop() {
  bool lease_alive = true;
  while (true) {
    if (!lease_alive) {
      if (auto error = Register()) {
        log::Error("registry: register again: " + *error);
        if (!Pause(kRetryEvery)) return;
        continue;
      }
      log::Info("registry: registered again as " + current_key());
      lease_alive = true;
    }
    bool connected;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      connected = client_ != nullptr;
    }
    if (!connected) {
      auto [client, error] = EtcdClient::Connect(options_);
      if (!client) {
        log::Error("registry: keep-alive: " + error);
        if (!Pause(kRetryEvery)) return;
        continue;
      }
      std::lock_guard<std::mutex> lock(mu_);
      client_ = std::move(client);
    }

    std::shared_ptr<EtcdClient> client;
    int64_t lease_id;
    {
      // The shared copy keeps the connection alive for the stream and the log line below, even
      // after client_ is reset.
      std::lock_guard<std::mutex> lock(mu_);
      client = client_;
      lease_id = lease_id_;
    }
    auto stream = client->OpenKeepAlive();
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Revoke may have zeroed lease_id_ before the copy above; this check returns before such an
      // id is renewed.
      if (stopping_) return;
      keep_alive_ = stream.get();
    }
    Renewal renewal = Renewal::kStopping;
    while (true) {
      const auto asked = std::chrono::steady_clock::now();
      const std::optional<int64_t> ttl = stream->Renew(lease_id);
      if (!ttl) {
        renewal = Renewal::kStreamBroken;
        break;
      }
      if (*ttl <= 0) {
        renewal = Renewal::kLeaseGone;
        break;
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Asked at t=3 with a TTL of 10, the lease counts as held until t=13, however late the
        // reply came.
        lease_ends_ = asked + std::chrono::seconds(*ttl);
      }
      if (!Pause(kRenewEvery)) break;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Cleared before the stream is destroyed, so that Revoke and the destructor never cancel a
      // dangling pointer.
      keep_alive_ = nullptr;
      if (stopping_) return;
      // A broken stream drops only the connection; lease_id_ stays, so the next pass tries to
      // renew the same lease.
      if (renewal == Renewal::kStreamBroken) client_.reset();
    }
    stream.reset();
    if (renewal == Renewal::kLeaseGone) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        lease_ends_ = {};
      }
      log::Error("registry: lease " + std::to_string(lease_id) + " lost, registering again");
      lease_alive = false;
    } else if (renewal == Renewal::kStreamBroken) {
      log::Error("registry: keep-alive stream to " + client->host() + " broke, reconnecting");
      if (!Pause(kRetryEvery)) return;
    }
  }
}

}  // namespace corvex::framework::registry
