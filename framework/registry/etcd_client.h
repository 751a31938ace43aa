// A connection to one etcd member over the v3 gRPC API: the few calls that
// service registration needs (lease grant, put, revoke, keep-alive), and the
// range read and prefix watch that callers use to follow the instances.
//
// Connect tries the hosts in order and keeps the first that answers. With an
// account it authenticates once and sends the token with every call. Calls are
// blocking with a deadline; an EtcdClient may be used from several threads,
// but a KeepAlive stream belongs to one thread (Cancel may come from any).
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/registry/etcd.grpc.pb.h"
#include "framework/registry/registry_options.h"

namespace corvex::framework::registry {

class EtcdClient {
 public:
  // The client, or the reason no host could be used. `give_up`, when given,
  // is asked every few milliseconds while a host is being dialled; true ends
  // the attempt at once (a caller that is being stopped).
  static std::pair<std::unique_ptr<EtcdClient>, std::string> Connect(
      const RegistryOptions& options, const std::function<bool()>& give_up = {});

  // Each returns an error text, or nothing on success.
  std::optional<std::string> Grant(int64_t ttl_seconds, int64_t* lease_id);
  std::optional<std::string> Put(const std::string& key, const std::string& value,
                                 int64_t lease_id);
  std::optional<std::string> Revoke(int64_t lease_id);

  // The lease's remaining and granted TTL in seconds (remaining -1: no such lease).
  std::optional<std::string> TimeToLive(int64_t lease_id, int64_t* remaining, int64_t* granted);

  // Keys and values under a prefix; error text in `error` when the read fails.
  // `revision`, when given, receives the store revision the read saw, from
  // which a watch can go on without missing a change.
  struct Entry {
    std::string key;
    std::string value;
    int64_t lease = 0;
  };
  std::vector<Entry> RangePrefix(const std::string& prefix, std::string* error,
                                 int64_t* revision = nullptr);

  // One watch stream over every key under a prefix, from a revision on.
  class PrefixWatch {
   public:
    PrefixWatch() = default;
    PrefixWatch(const PrefixWatch&) = delete;
    PrefixWatch& operator=(const PrefixWatch&) = delete;
    ~PrefixWatch();

    // Blocks for etcd's next message on the stream; false when the stream
    // ended (etcd gone, Cancel, or etcd cancelled the watch).
    bool Next(etcdserverpb::WatchResponse* response);
    // Makes a Next blocked on another thread return false.
    void Cancel() { context_.TryCancel(); }

   private:
    friend class EtcdClient;
    grpc::ClientContext context_;
    std::unique_ptr<
        grpc::ClientReaderWriter<etcdserverpb::WatchRequest, etcdserverpb::WatchResponse>>
        stream_;
  };
  std::unique_ptr<PrefixWatch> OpenPrefixWatch(const std::string& prefix, int64_t start_revision);

  // One keep-alive stream for one lease.
  class KeepAlive {
   public:
    KeepAlive() = default;
    KeepAlive(const KeepAlive&) = delete;
    KeepAlive& operator=(const KeepAlive&) = delete;
    ~KeepAlive();

    // Sends one keep-alive and waits for etcd's answer: the lease's remaining
    // TTL in seconds (0 or less: the lease is gone), or nothing when the stream
    // broke.
    std::optional<int64_t> Renew(int64_t lease_id);
    // Makes a Renew blocked on another thread return.
    void Cancel() { context_.TryCancel(); }

   private:
    friend class EtcdClient;
    grpc::ClientContext context_;
    std::unique_ptr<grpc::ClientReaderWriter<etcdserverpb::LeaseKeepAliveRequest,
                                             etcdserverpb::LeaseKeepAliveResponse>>
        stream_;
  };
  std::unique_ptr<KeepAlive> OpenKeepAlive();

  const std::string& host() const { return host_; }

 private:
  EtcdClient(std::string host, std::shared_ptr<grpc::Channel> channel);
  void Prepare(grpc::ClientContext* context, std::chrono::milliseconds timeout) const;
  std::optional<std::string> Authenticate(const std::string& user, const std::string& pass);

  const std::string host_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<etcdserverpb::KV::Stub> kv_;
  std::unique_ptr<etcdserverpb::Lease::Stub> lease_;
  std::unique_ptr<etcdserverpb::Watch::Stub> watch_;
  std::string token_;  // Set once by Connect, before the client is shared.
};

}  // namespace corvex::framework::registry
