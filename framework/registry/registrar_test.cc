// Registration against the real etcd of the test stores
// (CORVEX_TEST_ETCD_ADDR); every test works under its own key prefix.
#include "framework/registry/registrar.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "framework/registry/address.h"
#include "framework/registry/etcd_client.h"
#include "lib/common/testing/stores_required.h"

namespace corvex::framework::registry {
namespace {

class RegistrarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* addr = std::getenv("CORVEX_TEST_ETCD_ADDR");
    if (addr == nullptr || *addr == '\0')
      CORVEX_SKIP_WITHOUT_STORES("CORVEX_TEST_ETCD_ADDR not set");
    options_.Hosts = {addr};
    // The process id and test name keep parallel runs apart: process 4321 running
    // KeepsLeaseAliveAcrossRenewals gets "obs-test/4321/KeepsLeaseAliveAcrossRenewals".
    options_.Key = "obs-test/" + std::to_string(getpid()) + "/" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name();
    auto [client, error] = EtcdClient::Connect(options_);
    ASSERT_TRUE(client) << error;
    reader_ = std::move(client);
  }

  // Reads through the fixture's own connection, so tests compare etcd's content with what the
  // registrar claims. The trailing slash keeps out keys that merely begin with the same text.
  std::vector<EtcdClient::Entry> Published() {
    std::string error;
    auto entries = reader_->RangePrefix(options_.Key + "/", &error);
    EXPECT_EQ(error, "");
    return entries;
  }

  RegistryOptions options_;
  std::unique_ptr<EtcdClient> reader_;
};

TEST_F(RegistrarTest, PublishesAddressUnderTenSecondLeaseUntilRevoked) {
  struct Case {
    const char* name;
    const char* pod_ip;
    const char* listen_on;
    const char* want_value;
  };
  const Case cases[] = {
      {"wildcard host with POD_IP", "10.20.30.40", "0.0.0.0:8123", "10.20.30.40:8123"},
      {"empty host with POD_IP", "10.20.30.41", ":8124", "10.20.30.41:8124"},
      {"concrete host", "10.20.30.42", "127.0.0.1:8125", "127.0.0.1:8125"},
  };
  // All cases share one key prefix, so each must revoke before the next expects exactly one entry.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before PublishedAddress is called on the next line, since the expected address depends
    // on it.
    ASSERT_EQ(setenv("POD_IP", c.pod_ip, 1), 0);
    Registrar registrar(options_, PublishedAddress(c.listen_on));
    const auto error = registrar.Publish();
    ASSERT_FALSE(error) << *error;

    const auto entries = Published();
    ASSERT_EQ(entries.size(), 1u);
    // The lease id comes from etcd's own entry, which proves that the key is attached to the lease
    // it names.
    EXPECT_EQ(entries[0].key, options_.Key + "/" + std::to_string(entries[0].lease));
    EXPECT_EQ(entries[0].key, registrar.current_key());
    EXPECT_EQ(entries[0].value, c.want_value);
    EXPECT_TRUE(registrar.registered());
    int64_t remaining = 0, granted = 0;
    ASSERT_FALSE(reader_->TimeToLive(entries[0].lease, &remaining, &granted));
    EXPECT_EQ(granted, Registrar::kLeaseSeconds);
    EXPECT_GT(remaining, 0);

    registrar.Revoke();
    EXPECT_TRUE(Published().empty());
    EXPECT_EQ(registrar.current_key(), "");
    EXPECT_FALSE(registrar.registered());
    ASSERT_FALSE(reader_->TimeToLive(entries[0].lease, &remaining, &granted));
    // etcd reports a remaining time of -1 for a lease that has expired or does not exist.
    EXPECT_EQ(remaining, -1);
  }
  unsetenv("POD_IP");
}

TEST_F(RegistrarTest, KeepsLeaseAliveAcrossRenewals) {
  Registrar registrar(options_, "127.0.0.1:9001");
  // Taken before Publish, so it is no later than the moment the first lease was granted.
  const auto published = std::chrono::steady_clock::now();
  ASSERT_FALSE(registrar.Publish());
  const auto first = Published();
  ASSERT_EQ(first.size(), 1u);
  // Seeing the remaining TTL fall and then climb back means a renewal happened.
  bool fell = false, renewed = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!renewed && std::chrono::steady_clock::now() < give_up) {
    int64_t remaining = 0, granted = 0;
    ASSERT_FALSE(reader_->TimeToLive(first[0].lease, &remaining, &granted));
    ASSERT_GT(remaining, 0);
    // With a 10-second lease, 8 or less counts as fallen and 9 or more afterwards as renewed.
    // Renewing about every 3 seconds lets the value sink to around 7 first, and polling every 200
    // ms catches both sides.
    if (remaining <= Registrar::kLeaseSeconds - 2) fell = true;
    if (fell && remaining >= Registrar::kLeaseSeconds - 1) renewed = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(renewed);
  // An unchanged key shows that the same lease was extended; registering again would have produced
  // a new lease id and so a new key.
  EXPECT_EQ(registrar.current_key(), first[0].key);
  // Past the first lease's time to live, the renewals keep it registered.
  std::this_thread::sleep_until(published + std::chrono::seconds(Registrar::kLeaseSeconds + 1));
  // By now 11 seconds have passed, so the expiry set by the first grant alone would already make
  // this false.
  EXPECT_TRUE(registrar.registered());
  registrar.Revoke();
}

TEST_F(RegistrarTest, RegistersAgainAfterLeaseRevokedBehindItsBack) {
  Registrar registrar(options_, "127.0.0.1:9002");
  ASSERT_FALSE(registrar.Publish());
  const std::string old_key = registrar.current_key();
  const auto before = Published();
  ASSERT_EQ(before.size(), 1u);
  // Revoking from the reader's connection also deletes the key, while the registrar still believes
  // in its lease until it next renews.
  ASSERT_FALSE(reader_->Revoke(before[0].lease));

  // The next renewal (at most 3 s away) finds the lease gone.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  std::vector<EtcdClient::Entry> after;
  // The 15 seconds cover the wait for the next renewal plus some attempts at registering, which
  // are a second apart when they fail.
  while (std::chrono::steady_clock::now() < give_up) {
    after = Published();
    // The registrar takes the new key as its own just after etcd has it.
    if (after.size() == 1 && after[0].key != old_key && registrar.current_key() == after[0].key) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0].key, old_key);
  EXPECT_EQ(after[0].key, options_.Key + "/" + std::to_string(after[0].lease));
  EXPECT_EQ(after[0].value, "127.0.0.1:9002");
  EXPECT_TRUE(registrar.registered());

  registrar.Revoke();
  EXPECT_TRUE(Published().empty());
}

// Needs no test store: both hosts are loopback ports where no etcd is expected to listen. The
// error must name each of them, which shows that the second was tried after the first failed.
TEST(RegistrarUnreachableTest, PublishFailsWithReason) {
  RegistryOptions options;
  options.Hosts = {"127.0.0.1:1", "http://127.0.0.1:2"};
  options.Key = "obs-test/unreachable";
  options.DialTimeout = std::chrono::milliseconds(300);
  Registrar registrar(options, "127.0.0.1:9003");
  const auto error = registrar.Publish();
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("127.0.0.1:1"), std::string::npos) << *error;
  EXPECT_NE(error->find("127.0.0.1:2"), std::string::npos) << *error;
  EXPECT_EQ(registrar.current_key(), "");
  EXPECT_FALSE(registrar.registered());
  // Revoke after a failed Publish has no lease to give back and no thread to join, and must simply
  // return.
  registrar.Revoke();
}

}  // namespace
}  // namespace corvex::framework::registry
