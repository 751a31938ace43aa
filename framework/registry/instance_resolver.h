// Follows the instances of a service in the registry and spreads calls over
// them: reads every key under KEY/, watches the prefix for puts and deletes,
// keeps one channel per address and picks round-robin among the channels that
// are ready.
//
// An address whose key is deleted is picked no more; calls already on its
// channel finish, since each keeps its Instance. When the watch breaks (etcd
// restarted, history compacted) the resolver reads the whole prefix again and
// goes on watching from there.
//
// Pick may be called from any thread; the watch runs on a thread of its own.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/support/channel_arguments.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/registry/etcd_client.h"
#include "framework/registry/etcd_target.h"

namespace corvex::framework::registry {

class InstanceResolver {
 public:
  struct Options {
    // Addresses for which this returns false get no channel (a tool that may
    // only reach this machine, say); it may report them.
    std::function<bool(const std::string& address)> accept;
  };

  struct Instance {
    std::string address;
    std::shared_ptr<grpc::Channel> channel;
  };

  // Reads the instances registered now and starts following the key; the
  // resolver, or why etcd could not be read.
  static std::pair<std::unique_ptr<InstanceResolver>, std::string> Start(const EtcdTarget& target,
                                                                         Options options = {});
  ~InstanceResolver();

  InstanceResolver(const InstanceResolver&) = delete;
  InstanceResolver& operator=(const InstanceResolver&) = delete;

  // The next instance whose channel is ready, round-robin; when none is
  // ready, one still registered that is not failing to connect, then any.
  // `avoid` is passed over while another instance is registered. Null when
  // no instance is registered.
  std::shared_ptr<const Instance> Pick(const Instance* avoid = nullptr);

  // Blocks until some registered instance's channel is ready; false when the
  // deadline passed first.
  bool WaitForReady(std::chrono::steady_clock::time_point deadline);

  // The registered addresses, sorted.
  std::vector<std::string> addresses() const;

 private:
  using Snapshot = std::vector<std::shared_ptr<const Instance>>;

  InstanceResolver(EtcdTarget target, Options options, std::unique_ptr<EtcdClient> client);
  void Follow(int64_t from_revision);
  // Replaces every key with what a full read found.
  void ResetKeys(const std::vector<EtcdClient::Entry>& entries);
  void ApplyEvents(const etcdserverpb::WatchResponse& response);
  // Rebuilds the instance list from keys_, keeping the channels of addresses
  // still registered. Requires mu_.
  void PublishLocked();
  std::shared_ptr<const Snapshot> snapshot() const;
  // Sleeps for the back-off unless the resolver stops first; false then.
  bool Pause(std::chrono::milliseconds delay);

  const EtcdTarget target_;
  const Options options_;
  const std::string prefix_;            // KEY + "/"
  std::unique_ptr<EtcdClient> client_;  // Used by the watch thread only.
  std::atomic<uint64_t> next_{0};

  mutable std::mutex mu_;
  std::condition_variable stopping_changed_;
  bool stopping_ = false;                      // Guarded by mu_.
  EtcdClient::PrefixWatch* watch_ = nullptr;   // Guarded by mu_.
  std::map<std::string, std::string> keys_;    // key -> address. Guarded by mu_.
  std::shared_ptr<const Snapshot> instances_;  // Guarded by mu_.
  std::thread follower_;
};

}  // namespace corvex::framework::registry
