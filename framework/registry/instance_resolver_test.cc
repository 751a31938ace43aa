// The resolver against the real etcd of the test stores
// (CORVEX_TEST_ETCD_ADDR), with small gRPC servers of this process as the
// instances; every test works under its own key. The restart test runs an
// etcd of its own, which it stops and starts again.
#include "framework/registry/instance_resolver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "framework/registry/retry_elsewhere.h"
#include "lib/common/testing/stores_required.h"
#include "lib/common/testing/unused_port.h"

extern char** environ;

namespace corvex::framework::registry {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A gRPC server on a free loopback port that answers every call with its own
// address, so that a test sees which instance served a call.
class Listener {
 public:
  Listener() {
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterCallbackGenericService(&service_);
    server_ = builder.BuildAndStart();
    service_.port = port;
  }
  ~Listener() { Stop(); }
  void Stop() {
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
    server_.reset();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(service_.port.load()); }

 private:
  class Answer : public grpc::ServerGenericBidiReactor {
   public:
    explicit Answer(int port) {
      grpc::Slice slice("127.0.0.1:" + std::to_string(port));
      answer_ = grpc::ByteBuffer(&slice, 1);
      StartRead(&request_);
    }
    void OnReadDone(bool ok) override {
      if (ok) {
        StartWriteAndFinish(&answer_, grpc::WriteOptions(), grpc::Status::OK);
      } else {
        Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request"));
      }
    }
    void OnDone() override { delete this; }

   private:
    grpc::ByteBuffer request_;
    grpc::ByteBuffer answer_;
  };

  struct AnswerService : grpc::CallbackGenericService {
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
      return new Answer(port.load());
    }
    std::atomic<int> port{0};  // set once the server listens, before any call
  };

  AnswerService service_;
  std::unique_ptr<grpc::Server> server_;
};

// One call through `channel`: the address of the listener that answered, or
// why the call failed.
std::string WhoAnswers(const std::shared_ptr<grpc::Channel>& channel) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + seconds(10));
  grpc::Slice slice(std::string("who"));
  grpc::ByteBuffer request(&slice, 1);
  grpc::ByteBuffer response;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&context, "/test.Listener/Who", grpc::StubOptions(), &request, &response,
                 [&done](grpc::Status status) { done.set_value(std::move(status)); });
  const grpc::Status status = done.get_future().get();
  if (!status.ok()) return "failed: " + status.error_message();
  std::vector<grpc::Slice> slices;
  std::string bytes;
  if (!response.Dump(&slices).ok()) return "failed: unreadable answer";
  for (const grpc::Slice& part : slices) {
    bytes.append(reinterpret_cast<const char*>(part.begin()), part.size());
  }
  return bytes;
}

template <class Condition>
bool WaitUntil(Condition done, std::chrono::steady_clock::duration limit = seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

class InstanceResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* addr = std::getenv("CORVEX_TEST_ETCD_ADDR");
    if (addr == nullptr || *addr == '\0')
      CORVEX_SKIP_WITHOUT_STORES("CORVEX_TEST_ETCD_ADDR not set");
    target_.hosts = {addr};
    target_.key = "resolver-test/" + std::to_string(getpid()) + "/" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name();
    RegistryOptions options;
    options.Hosts = target_.hosts;
    auto [client, error] = EtcdClient::Connect(options);
    ASSERT_TRUE(client) << error;
    etcd_ = std::move(client);
  }

  void TearDown() override {
    if (!etcd_) return;
    for (int64_t lease : leases_) etcd_->Revoke(lease);
  }

  // Registers an address as an instance does: KEY/<lease> under a lease.
  std::string Register(const std::string& address) {
    int64_t lease = 0;
    EXPECT_EQ(etcd_->Grant(30, &lease), std::nullopt);
    leases_.push_back(lease);
    const std::string key = target_.key + "/" + std::to_string(lease);
    EXPECT_EQ(etcd_->Put(key, address, lease), std::nullopt);
    return key;
  }
  void Deregister(const std::string& key) {
    const int64_t lease = std::stoll(key.substr(key.rfind('/') + 1));
    EXPECT_EQ(etcd_->Revoke(lease), std::nullopt);
  }

  std::unique_ptr<InstanceResolver> StartResolver(InstanceResolver::Options options = {}) {
    auto [resolver, error] = InstanceResolver::Start(target_, std::move(options));
    EXPECT_TRUE(resolver) << error;
    return std::move(resolver);
  }

  // Waits until the resolver lists exactly these addresses.
  static bool Lists(InstanceResolver& resolver, std::vector<std::string> want) {
    std::sort(want.begin(), want.end());
    return WaitUntil([&] { return resolver.addresses() == want; });
  }

  // The instance of `address`, as picks hand it out; null when none does.
  static std::shared_ptr<const InstanceResolver::Instance> PickOf(InstanceResolver& resolver,
                                                                  const std::string& address) {
    for (size_t i = 0; i <= resolver.addresses().size(); ++i) {
      auto instance = resolver.Pick();
      if (instance && instance->address == address) return instance;
    }
    return nullptr;
  }

  // Which addresses n picks land on, once every registered channel is ready.
  static std::map<std::string, int> Spread(InstanceResolver& resolver, int n) {
    std::map<std::string, int> picked;
    for (int i = 0; i < n; ++i) {
      auto instance = resolver.Pick();
      if (instance) ++picked[instance->address];
    }
    return picked;
  }

  // Waits until picks land on n instances: their channels are all ready.
  static void WaitAllReady(InstanceResolver& resolver, size_t n) {
    const auto until = std::chrono::steady_clock::now() + seconds(10);
    while (Spread(resolver, static_cast<int>(4 * n)).size() < n) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "not all ready";
      std::this_thread::sleep_for(milliseconds(10));
    }
  }

  EtcdTarget target_;
  std::unique_ptr<EtcdClient> etcd_;
  std::vector<int64_t> leases_;
};

TEST_F(InstanceResolverTest, FollowsPutsAndDeletesAndSpreadsRoundRobin) {
  Listener a, b, c;
  const std::string key_a = Register(a.address());
  Register(b.address());
  auto resolver = StartResolver();
  ASSERT_TRUE(Lists(*resolver, {a.address(), b.address()}));  // read at start
  ASSERT_TRUE(resolver->WaitForReady(std::chrono::steady_clock::now() + seconds(10)));

  Register(c.address());  // seen through the watch
  ASSERT_TRUE(Lists(*resolver, {a.address(), b.address(), c.address()}));
  WaitAllReady(*resolver, 3);
  EXPECT_EQ(
      Spread(*resolver, 300),
      (std::map<std::string, int>{{a.address(), 100}, {b.address(), 100}, {c.address(), 100}}));

  // A deregistered instance gets no more calls; one already picked keeps a
  // channel that still serves.
  auto held = PickOf(*resolver, a.address());
  ASSERT_TRUE(held);
  Deregister(key_a);
  ASSERT_TRUE(Lists(*resolver, {b.address(), c.address()}));
  EXPECT_EQ(Spread(*resolver, 100).count(a.address()), 0u);
  EXPECT_EQ(WhoAnswers(held->channel), a.address());
}

TEST_F(InstanceResolverTest, PicksReadyInstancesOnlyWhileAnyIsReady) {
  Listener alive, gone;
  Register(alive.address());
  const std::string gone_key = Register(gone.address());
  auto resolver = StartResolver();
  WaitAllReady(*resolver, 2);
  auto gone_instance = PickOf(*resolver, gone.address());
  ASSERT_TRUE(gone_instance);
  gone.Stop();  // killed: its key lives on until the lease ends
  // Until a connection attempt has failed, the channel may still reach the
  // listening socket that the stopped server closes a moment later.
  ASSERT_TRUE(WaitUntil([&] {
    return gone_instance->channel->GetState(/*try_to_connect=*/true) ==
           GRPC_CHANNEL_TRANSIENT_FAILURE;
  }));
  EXPECT_EQ(Spread(*resolver, 50), (std::map<std::string, int>{{alive.address(), 50}}));
  EXPECT_EQ(WhoAnswers(resolver->Pick()->channel), alive.address());

  // The instance a call just failed on is passed over while there is
  // another, even one that is not ready, and picked when it is the only one.
  auto first = resolver->Pick();
  auto other = resolver->Pick(first.get());
  ASSERT_TRUE(other);
  EXPECT_EQ(other->address, gone.address());
  Deregister(gone_key);
  ASSERT_TRUE(Lists(*resolver, {alive.address()}));
  auto only = resolver->Pick(first.get());
  ASSERT_TRUE(only);
  EXPECT_EQ(only->address, alive.address());
}

TEST_F(InstanceResolverTest, OneInstancePerAddressAndOnlyAcceptedAddresses) {
  Listener a, b;
  const std::string old_key = Register(a.address());
  Register(a.address());  // restarted on its port while the old lease lives
  Register("10.255.255.1:9");
  std::mutex mu;
  std::set<std::string> refused;  // Guarded by mu.
  auto resolver = StartResolver({.accept = [&](const std::string& address) {
    if (address.rfind("127.", 0) == 0) return true;
    std::lock_guard lock(mu);
    refused.insert(address);
    return false;
  }});
  ASSERT_TRUE(Lists(*resolver, {a.address()}));
  Deregister(old_key);
  // Watch events come in order: once the key put after the revocation is
  // seen, so is the revocation, and the address must still be there.
  Register(b.address());
  EXPECT_TRUE(Lists(*resolver, {a.address(), b.address()}))
      << "listed: " << ::testing::PrintToString(resolver->addresses());
  std::lock_guard lock(mu);
  EXPECT_EQ(refused, std::set<std::string>{"10.255.255.1:9"});
}

TEST_F(InstanceResolverTest, NoInstanceMeansNoPickAndAnUnreachableEtcdFailsTheStart) {
  auto resolver = StartResolver();
  EXPECT_EQ(resolver->Pick(), nullptr);
  EXPECT_FALSE(resolver->WaitForReady(std::chrono::steady_clock::now() + milliseconds(100)));

  EtcdTarget nowhere{{"127.0.0.1:1"}, "k"};
  auto [none, error] = InstanceResolver::Start(nowhere);
  EXPECT_EQ(none, nullptr);
  EXPECT_NE(error.find("cannot connect to 127.0.0.1:1"), std::string::npos) << error;
}

using corvex::common::testing::FreePort;

// An etcd member of the test's own on loopback, which the test stops and
// starts again on the same data; ended (by its pid) with the object. It
// serves clients on two ports: the test's own, always, and the resolver's,
// which a start can leave closed, so that etcd changes while the resolver
// cannot see it.
class OwnEtcd {
 public:
  OwnEtcd() {
    char pattern[] = "/tmp/resolver-etcd-XXXXXX";
    if (mkdtemp(pattern) != nullptr) dir_ = pattern;
  }
  ~OwnEtcd() {
    Stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(client_port_); }
  int resolver_port() const { return resolver_port_; }
  std::string resolver_address() const { return "127.0.0.1:" + std::to_string(resolver_port_); }

  // Starts etcd and waits until it grants a lease; false when it never did.
  bool Start(bool resolver_port_open) {
    std::string client = "http://" + address();
    if (resolver_port_open) client += ",http://" + resolver_address();
    const std::string peer = "http://127.0.0.1:" + std::to_string(peer_port_);
    std::vector<std::string> args = {"etcd",
                                     "--name=s1",
                                     "--data-dir=" + (dir_ / "data").string(),
                                     "--listen-client-urls=" + client,
                                     "--advertise-client-urls=http://" + address(),
                                     "--listen-peer-urls=" + peer,
                                     "--initial-advertise-peer-urls=" + peer,
                                     "--initial-cluster=s1=" + peer,
                                     "--initial-cluster-state=new",
                                     "--logger=zap",
                                     "--log-outputs=" + (dir_ / "etcd.log").string()};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (dir_.empty()) return false;
    // Its own complaints while the test plays it down go to a file, not the test's output.
    const std::string output = (dir_ / "etcd.out").string();
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    const int spawned = posix_spawnp(&pid_, "etcd", &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    if (spawned != 0) {
      pid_ = -1;
      return false;
    }
    RegistryOptions options;
    options.Hosts = {address()};
    options.DialTimeout = milliseconds(200);
    return WaitUntil(
        [&] {
          auto [client, error] = EtcdClient::Connect(options);
          int64_t lease = 0;
          if (!client || client->Grant(5, &lease)) return false;
          client->Revoke(lease);
          return true;
        },
        seconds(20));
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Drops the history before the current revision, as etcd's periodic
  // compaction does.
  bool Compact(int64_t revision) const {
    const std::string command = "ETCDCTL_API=3 etcdctl --endpoints=" + address() + " compact " +
                                std::to_string(revision) + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }

 private:
  std::filesystem::path dir_;
  const int client_port_ = FreePort();
  const int resolver_port_ = FreePort();
  const int peer_port_ = FreePort();
  pid_t pid_ = -1;
};

// A plain TCP listener on a port that takes connections and never answers:
// an etcd that is down but whose port still accepts. It reports when someone
// connected, so that a test knows a client is trying to reach it.
class SilentPort {
 public:
  explicit SilentPort(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    listening_ =
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 16) == 0;
  }
  ~SilentPort() {
    for (int fd : accepted_) close(fd);
    close(fd_);
  }
  bool listening() const { return listening_; }
  // Waits (bounded) for a connection and keeps it open.
  bool WaitForConnection(std::chrono::steady_clock::duration limit) {
    return WaitUntil(
        [&] {
          const int fd = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK);
          if (fd >= 0) accepted_.push_back(fd);
          return fd >= 0;
        },
        limit);
  }

 private:
  int fd_ = -1;
  bool listening_ = false;
  std::vector<int> accepted_;
};

// etcd restarted on its data after changes the resolver could not see, with
// the history of those changes compacted: the resolver must read the key anew
// and show them within its promised 10 s. Destroying it while it tries to
// reach an etcd that does not answer returns within 1 s.
TEST(InstanceResolverRestartTest, FollowsAnEtcdRestartedWithCompactedHistoryAndStopsWhileDown) {
  if (std::getenv("CORVEX_TEST_ETCD_ADDR") == nullptr) {
    CORVEX_SKIP_WITHOUT_STORES("no test etcd");
  }
  OwnEtcd etcd;
  ASSERT_TRUE(etcd.Start(/*resolver_port_open=*/true)) << "etcd did not come up";
  const EtcdTarget target{{etcd.resolver_address()}, "resolver-restart"};
  // Registers an address under a lease of its own; the lease.
  auto register_address = [&](EtcdClient& client, const std::string& address) {
    int64_t lease = 0;
    EXPECT_EQ(client.Grant(60, &lease), std::nullopt);
    EXPECT_EQ(client.Put(target.key + "/" + std::to_string(lease), address, lease), std::nullopt);
    return lease;
  };
  RegistryOptions options;
  options.Hosts = {etcd.address()};
  Listener a, b;
  int64_t lease_a = 0;
  {
    auto [admin, error] = EtcdClient::Connect(options);
    ASSERT_TRUE(admin) << error;
    lease_a = register_address(*admin, a.address());
  }
  auto [resolver, error] = InstanceResolver::Start(target);
  ASSERT_TRUE(resolver) << error;
  ASSERT_TRUE(WaitUntil([&] { return resolver->addresses() == std::vector{a.address()}; }));

  // Restarted with the resolver's port closed: a new instance, a revoked one,
  // other changes, and the history up to now dropped, so that none of it can
  // be replayed from the revision the resolver saw.
  etcd.Stop();
  ASSERT_TRUE(etcd.Start(/*resolver_port_open=*/false)) << "etcd did not come back";
  {
    auto [admin, error] = EtcdClient::Connect(options);
    ASSERT_TRUE(admin) << error;
    register_address(*admin, b.address());
    EXPECT_EQ(admin->Revoke(lease_a), std::nullopt);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(admin->Put("resolver-restart-other/" + std::to_string(i), "x", 0), std::nullopt);
    }
    std::string range_error;
    int64_t revision = 0;
    admin->RangePrefix(target.key + "/", &range_error, &revision);
    ASSERT_EQ(range_error, "");
    ASSERT_TRUE(etcd.Compact(revision));
  }
  EXPECT_EQ(resolver->addresses(), std::vector{a.address()});  // it saw none of that

  etcd.Stop();
  ASSERT_TRUE(etcd.Start(/*resolver_port_open=*/true)) << "etcd did not come back";
  EXPECT_TRUE(
      WaitUntil([&] { return resolver->addresses() == std::vector{b.address()}; }, seconds(10)))
      << "listed: " << ::testing::PrintToString(resolver->addresses());
  EXPECT_EQ(WhoAnswers(resolver->Pick()->channel), b.address());

  // Down for good: its port accepts but never answers. Once the resolver is
  // seen trying to reach it, destroying the resolver must not wait for that.
  etcd.Stop();
  SilentPort silent(etcd.resolver_port());
  ASSERT_TRUE(silent.listening());
  ASSERT_TRUE(silent.WaitForConnection(seconds(10))) << "the resolver never tried again";
  const auto destroying = std::chrono::steady_clock::now();
  resolver.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - destroying, seconds(1));
}

TEST(EtcdTargetTest, ParsesHostsAndKeyAndRejectsTheRest) {
  struct Case {
    const char* target;
    std::vector<std::string> hosts;
    const char* key;  // null: rejected
  };
  const Case cases[] = {
      {"etcd://127.0.0.1:2379/corvex.rpc", {"127.0.0.1:2379"}, "corvex.rpc"},
      {"etcd://a:1,b:2,c:3/svc/corvex/", {"a:1", "b:2", "c:3"}, "svc/corvex"},
      {"etcd://a:1", {}, nullptr},
      {"etcd://a:1/", {}, nullptr},
      {"etcd://a/corvex", {}, nullptr},
      {"etcd://a:1,,b:2/corvex", {}, nullptr},
      {"etcd://a:x/corvex", {}, nullptr},
      {"127.0.0.1:8080", {}, nullptr},
  };
  for (const Case& c : cases) {
    std::string error;
    const auto parsed = ParseEtcdTarget(c.target, &error);
    if (c.key == nullptr) {
      EXPECT_FALSE(parsed) << c.target;
      EXPECT_FALSE(error.empty()) << c.target;
      continue;
    }
    ASSERT_TRUE(parsed) << c.target << ": " << error;
    EXPECT_EQ(parsed->hosts, c.hosts) << c.target;
    EXPECT_EQ(parsed->key, c.key) << c.target;
  }
  EXPECT_TRUE(IsEtcdTarget("etcd://x:1/k"));
  EXPECT_FALSE(IsEtcdTarget("127.0.0.1:8080"));
}

// Only reads go again elsewhere, and only when the instance went away under
// them: a second grant or revocation could double a write.
TEST(RetryElsewhereTest, OnlyReadsThatLostTheirInstance) {
  using grpc::StatusCode;
  struct Case {
    bool read_only;
    StatusCode code;
    bool cancelled_by_caller;
    bool want;
  };
  const Case cases[] = {
      {true, StatusCode::UNAVAILABLE, false, true},
      {true, StatusCode::CANCELLED, false, true},
      {true, StatusCode::CANCELLED, true, false},
      {true, StatusCode::DEADLINE_EXCEEDED, false, false},
      {true, StatusCode::INTERNAL, false, false},
      {true, StatusCode::RESOURCE_EXHAUSTED, false, false},
      {false, StatusCode::UNAVAILABLE, false, false},
      {false, StatusCode::CANCELLED, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MayRetryElsewhere(c.read_only, grpc::Status(c.code, "x"), c.cancelled_by_caller),
              c.want)
        << "read_only " << c.read_only << " code " << c.code << " by caller "
        << c.cancelled_by_caller;
  }
}

}  // namespace
}  // namespace corvex::framework::registry
