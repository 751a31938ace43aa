// The resolver against the real etcd of the test stores
// (CORVEX_TEST_ETCD_ADDR), with small gRPC servers of this process as the
// instances; every test works under its own key.
#include "framework/registry/instance_resolver.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include "framework/registry/retry_elsewhere.h"
#include "lib/common/testing/stores_required.h"

namespace corvex::framework::registry {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A gRPC server on a free loopback port that answers nothing: the resolver
// only needs its channels to become ready.
class Listener {
 public:
  Listener() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterCallbackGenericService(&service_);
    server_ = builder.BuildAndStart();
  }
  ~Listener() { Stop(); }
  void Stop() {
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
    server_.reset();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  grpc::CallbackGenericService service_;
  std::unique_ptr<grpc::Server> server_;
};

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
    const auto until = std::chrono::steady_clock::now() + seconds(10);
    while (resolver.addresses() != want) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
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

  // A deregistered instance gets no more calls; one already picked keeps
  // its channel.
  auto held = resolver->Pick();
  Deregister(key_a);
  ASSERT_TRUE(Lists(*resolver, {b.address(), c.address()}));
  EXPECT_EQ(Spread(*resolver, 100).count(a.address()), 0u);
  EXPECT_NE(held->channel, nullptr);
}

TEST_F(InstanceResolverTest, PicksReadyInstancesOnlyWhileAnyIsReady) {
  Listener alive, gone;
  Register(alive.address());
  Register(gone.address());
  auto resolver = StartResolver();
  WaitAllReady(*resolver, 2);
  gone.Stop();  // killed: its key lives on until the lease ends
  std::this_thread::sleep_for(milliseconds(300));
  const auto picked = Spread(*resolver, 50);
  EXPECT_EQ(picked, (std::map<std::string, int>{{alive.address(), 50}}));

  // Avoiding the one that just failed still leaves it when it is the only one.
  auto first = resolver->Pick();
  auto other = resolver->Pick(first.get());
  ASSERT_TRUE(other);
  EXPECT_NE(other->address, first->address);
}

TEST_F(InstanceResolverTest, OneInstancePerAddressAndOnlyAcceptedAddresses) {
  Listener a;
  const std::string old_key = Register(a.address());
  Register(a.address());  // restarted on its port while the old lease lives
  Register("10.255.255.1:9");
  std::set<std::string> refused;
  auto resolver = StartResolver({.accept = [&](const std::string& address) {
    if (address.rfind("127.", 0) == 0) return true;
    refused.insert(address);
    return false;
  }});
  ASSERT_TRUE(Lists(*resolver, {a.address()}));
  Deregister(old_key);
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(resolver->addresses(), std::vector<std::string>{a.address()});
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
