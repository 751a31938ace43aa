// Several corvex processes under one registry key, called through the load
// tool's etcd target: a rolling restart fails no call, and a killed instance
// costs at most the calls that were on it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/common/testing/stores_required.h"
#include "tests/support/e2e_service.h"

namespace corvex {
namespace {

using std::chrono::seconds;
using testing::E2eService;
using testing::E2eServiceOptions;

constexpr int kCallers = 16;

class E2eFleetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::E2eStoresConfigured()) {
      CORVEX_SKIP_WITHOUT_STORES("the test stores are not configured");
    }
    key_ = "e2e/fleet/" + testing::RandomName();
    mix_ = dir_.WriteFile("listing.mix", "100 buyProductList {\"entId\": 1}\n");
    for (int i = 0; i < 3; ++i) instances_.push_back(StartInstance());
    WaitForRegistered(3);
  }

  std::unique_ptr<E2eService> StartInstance() {
    E2eServiceOptions options;
    options.extra = "Etcd:\n  Hosts:\n    - " + testing::E2eEnv("CORVEX_TEST_ETCD_ADDR") +
                    "\n  Key: " + key_ + "\n";
    auto instance = std::make_unique<E2eService>(options);
    // Health answers once serving began, which is after the registration.
    EXPECT_EQ(instance->client().HealthStatus(""), 1) << instance->child().err();
    return instance;
  }

  void WaitForRegistered(size_t n) {
    const auto until = std::chrono::steady_clock::now() + seconds(20);
    while (testing::EtcdEntries(key_ + "/").size() != n) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "never " << n << " keys";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::string EtcdTarget() const {
    return "etcd://" + testing::E2eEnv("CORVEX_TEST_ETCD_ADDR") + "/" + key_;
  }

  std::unique_ptr<testing::ChildProcess> StartLoad(int duration_s) {
    return std::make_unique<testing::ChildProcess>(std::vector<std::string>{
        CORVEX_LOAD, "--target", EtcdTarget(), "--mix", mix_, "--concurrency",
        std::to_string(kCallers), "--warmup", "0", "--duration", std::to_string(duration_s)});
  }

  // The load tool's report, once it ended with status 0.
  static nlohmann::json Report(testing::ChildProcess& load) {
    EXPECT_EQ(load.Wait(seconds(120)), 0) << load.err();
    return nlohmann::json::parse(load.out(), nullptr, /*allow_exceptions=*/false);
  }

  testing::TempDir dir_;
  std::string key_;
  std::string mix_;
  std::vector<std::unique_ptr<E2eService>> instances_;
};

TEST_F(E2eFleetTest, RollingRestartFailsNoCallAndTheNewInstancesTakeCalls) {
  auto load = StartLoad(/*duration_s=*/12);
  std::this_thread::sleep_for(seconds(2));
  std::set<std::string> started_later;
  for (int i = 0; i < 2; ++i) {
    instances_[i]->child().Signal(SIGTERM);
    EXPECT_EQ(instances_[i]->child().Wait(seconds(10)), 0) << instances_[i]->child().err();
    instances_[i] = StartInstance();
    started_later.insert(instances_[i]->target());
    WaitForRegistered(3);
    std::this_thread::sleep_for(seconds(2));
  }
  const nlohmann::json report = Report(*load);
  ASSERT_TRUE(report.is_object()) << load->out();
  EXPECT_EQ(report["errors"], nlohmann::json::object()) << report.dump();
  EXPECT_GT(report["calls"].get<int64_t>(), 0);
  for (const std::string& target : started_later) {
    EXPECT_GT(report["calls_by_instance"].value(target, 0), 0) << target << ": " << report.dump();
  }

  // The single-call tool takes the same target.
  testing::ChildProcess call({CORVEX_CALL, EtcdTarget(), "buyProductList", "{\"entId\": 1}"});
  EXPECT_EQ(call.Wait(), 0) << call.err();
  EXPECT_NE(call.out().find("\"errorCode\""), std::string::npos) << call.out();
}

TEST_F(E2eFleetTest, KilledInstanceFailsAtMostTheCallsOnItAndTheOthersServe) {
  auto load = StartLoad(/*duration_s=*/8);
  std::this_thread::sleep_for(seconds(3));
  const std::string killed = instances_[0]->target();
  instances_[0]->child().Signal(SIGKILL);
  EXPECT_EQ(instances_[0]->child().Wait(seconds(10)), 128 + SIGKILL);
  // No graceful stop revoked its lease: its key stays until the lease ends.
  EXPECT_EQ(testing::EtcdEntries(key_ + "/").size(), 3u);

  const nlohmann::json report = Report(*load);
  ASSERT_TRUE(report.is_object()) << load->out();
  int64_t failed = 0;
  for (const auto& [code, n] : report["errors"].items()) {
    EXPECT_EQ(code, "14") << report.dump();  // UNAVAILABLE
    failed += n.get<int64_t>();
  }
  EXPECT_LE(failed, kCallers) << report.dump();
  for (size_t i = 1; i < instances_.size(); ++i) {
    EXPECT_GT(report["calls_by_instance"].value(instances_[i]->target(), 0),
              report["calls_by_instance"].value(killed, 0))
        << report.dump();
  }
}

}  // namespace
}  // namespace corvex
