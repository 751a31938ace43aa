#include "framework/registry/instance_resolver.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <algorithm>
#include <random>
#include <set>

namespace corvex::framework::registry {
namespace {

constexpr std::chrono::milliseconds kFirstPause{100};
constexpr std::chrono::milliseconds kLongestPause{2000};

std::shared_ptr<grpc::Channel> InstanceChannel(const std::string& address) {
  grpc::ChannelArguments args;
  // An instance restarted on the same address should take calls again within
  // a fraction of a second, not after gRPC's default back-off of up to 2 min.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  auto channel = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
  channel->GetState(/*try_to_connect=*/true);
  return channel;
}

std::unique_ptr<EtcdClient> ConnectTo(const EtcdTarget& target, std::string* error,
                                      const std::function<bool()>& give_up = {}) {
  RegistryOptions registry;
  registry.Hosts = target.hosts;
  registry.Key = target.key;
  auto [client, why] = EtcdClient::Connect(registry, give_up);
  *error = std::move(why);
  return std::move(client);
}

}  // namespace

std::pair<std::unique_ptr<InstanceResolver>, std::string> InstanceResolver::Start(
    const EtcdTarget& target, Options options) {
  std::string error;
  std::unique_ptr<EtcdClient> client = ConnectTo(target, &error);
  if (!client) return {nullptr, error};
  int64_t revision = 0;
  const auto entries = client->RangePrefix(target.key + "/", &error, &revision);
  if (!error.empty()) return {nullptr, error};
  std::unique_ptr<InstanceResolver> resolver(
      new InstanceResolver(target, std::move(options), std::move(client)));
  resolver->ResetKeys(entries);
  resolver->follower_ = std::thread([r = resolver.get(), revision] { r->Follow(revision + 1); });
  return {std::move(resolver), ""};
}

InstanceResolver::InstanceResolver(EtcdTarget target, Options options,
                                   std::unique_ptr<EtcdClient> client)
    : target_(std::move(target)),
      options_(std::move(options)),
      prefix_(target_.key + "/"),
      client_(std::move(client)),
      // Short-lived callers (one call and out) would all start at the first
      // instance; a random start spreads them too.
      next_(std::random_device{}()),
      instances_(std::make_shared<const Snapshot>()) {}

InstanceResolver::~InstanceResolver() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    if (watch_ != nullptr) watch_->Cancel();
  }
  stopping_changed_.notify_all();
  if (follower_.joinable()) follower_.join();
}

void InstanceResolver::Follow(int64_t from_revision) {
  std::chrono::milliseconds pause = kFirstPause;
  while (true) {
    if (client_ == nullptr) {
      std::string ignored;  // the next attempt is all there is to do
      // Destruction must not sit out the dial time of an etcd that is down.
      client_ = ConnectTo(target_, &ignored, [this] {
        std::lock_guard<std::mutex> lock(mu_);
        return stopping_;
      });
    }
    if (client_ != nullptr && from_revision == 0) {
      // After a break the events in between are unknown: read everything anew.
      std::string error;
      const auto entries = client_->RangePrefix(prefix_, &error, &from_revision);
      if (error.empty()) {
        ResetKeys(entries);
        ++from_revision;
      } else {
        from_revision = 0;
        client_.reset();
      }
    }
    if (client_ != nullptr) {
      std::unique_ptr<EtcdClient::PrefixWatch> watch =
          client_->OpenPrefixWatch(prefix_, from_revision);
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) return;
        watch_ = watch.get();
      }
      etcdserverpb::WatchResponse response;
      while (watch->Next(&response)) {
        ApplyEvents(response);
        pause = kFirstPause;
      }
      std::lock_guard<std::mutex> lock(mu_);
      watch_ = nullptr;
    }
    // Another member may answer where this one broke off.
    client_.reset();
    from_revision = 0;
    if (!Pause(pause)) return;
    pause = std::min(pause * 2, kLongestPause);
  }
}

bool InstanceResolver::Pause(std::chrono::milliseconds delay) {
  std::unique_lock<std::mutex> lock(mu_);
  return !stopping_changed_.wait_for(lock, delay, [this] { return stopping_; });
}

void InstanceResolver::ResetKeys(const std::vector<EtcdClient::Entry>& entries) {
  std::lock_guard<std::mutex> lock(mu_);
  keys_.clear();
  for (const EtcdClient::Entry& entry : entries) keys_[entry.key] = entry.value;
  PublishLocked();
}

void InstanceResolver::ApplyEvents(const etcdserverpb::WatchResponse& response) {
  if (response.events().empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  for (const etcdserverpb::Event& event : response.events()) {
    if (event.type() == etcdserverpb::Event::PUT) {
      keys_[event.kv().key()] = event.kv().value();
    } else {
      keys_.erase(event.kv().key());
    }
  }
  PublishLocked();
}

void InstanceResolver::PublishLocked() {
  // Several keys may hold one address: an instance restarted on its port
  // while the lease of the one before still lives.
  std::set<std::string> addresses;
  for (const auto& [key, address] : keys_) {
    if (!options_.accept || options_.accept(address)) addresses.insert(address);
  }
  auto next = std::make_shared<Snapshot>();
  for (const std::string& address : addresses) {
    auto kept = std::find_if(instances_->begin(), instances_->end(),
                             [&](const auto& instance) { return instance->address == address; });
    next->push_back(kept != instances_->end() ? *kept
                                              : std::make_shared<const Instance>(
                                                    Instance{address, InstanceChannel(address)}));
  }
  instances_ = std::move(next);
}

std::shared_ptr<const InstanceResolver::Snapshot> InstanceResolver::snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return instances_;
}

std::shared_ptr<const InstanceResolver::Instance> InstanceResolver::Pick(const Instance* avoid) {
  const std::shared_ptr<const Snapshot> instances = snapshot();
  const size_t n = instances->size();
  if (n == 0) return nullptr;
  const uint64_t start = next_.fetch_add(1, std::memory_order_relaxed);
  std::shared_ptr<const Instance> best;
  int best_rank = 3;
  for (size_t i = 0; i < n; ++i) {
    const std::shared_ptr<const Instance>& instance = (*instances)[(start + i) % n];
    if (instance.get() == avoid && n > 1) continue;
    const grpc_connectivity_state state = instance->channel->GetState(false);
    if (state == GRPC_CHANNEL_READY) return instance;
    // An idle channel (after the server's goaway, say) connects only when asked.
    if (state == GRPC_CHANNEL_IDLE) instance->channel->GetState(true);
    const int rank =
        state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN ? 2 : 1;
    if (rank < best_rank) {
      best = instance;
      best_rank = rank;
    }
  }
  return best;
}

bool InstanceResolver::WaitForReady(std::chrono::steady_clock::time_point deadline) {
  while (true) {
    // Held in a local: a temporary in the range expression would die before the loop.
    const std::shared_ptr<const Snapshot> instances = snapshot();
    for (const auto& instance : *instances) {
      if (instance->channel->GetState(true) == GRPC_CHANNEL_READY) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<std::string> InstanceResolver::addresses() const {
  std::vector<std::string> out;
  const std::shared_ptr<const Snapshot> instances = snapshot();
  for (const auto& instance : *instances) out.push_back(instance->address);
  return out;
}

}  // namespace corvex::framework::registry
