// Several corvex processes under one registry key, called through the load
// tool's etcd target: a rolling restart fails no call, and a killed instance
// costs at most the calls that were on it.
//
// The load runs until what a test waits for has happened (bounded), then is
// ended with SIGTERM and reports; each instance's metrics endpoint tells
// which instances have answered calls meanwhile.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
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
// Bounds every wait on the fleet; the load would end by itself after twice this.
constexpr auto kLimit = seconds(60);

template <class Condition>
bool Eventually(Condition done) {
  const auto until = std::chrono::steady_clock::now() + kLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

struct Instance {
  std::unique_ptr<E2eService> service;
  int metrics_port = 0;
};

// The listings the instance answered with OK so far, by its metrics; 0 when
// they cannot be read.
int64_t ListingsAnswered(const Instance& instance) {
  const std::string wanted =
      R"(rpc_server_requests_code_total{method="/Corvex/BuyProductList",code="OK"} )";
  std::istringstream scraped(
      testing::HttpGet("127.0.0.1", instance.metrics_port, "/metrics").value_or(""));
  for (std::string line; std::getline(scraped, line);) {
    if (line.rfind(wanted, 0) == 0) return std::atoll(line.c_str() + wanted.size());
  }
  return 0;
}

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

  Instance StartInstance() {
    Instance instance;
    instance.metrics_port = testing::FreePort();
    E2eServiceOptions options;
    options.extra =
        "Etcd:\n  Hosts:\n    - " + testing::E2eEnv("CORVEX_TEST_ETCD_ADDR") + "\n  Key: " + key_ +
        "\nPrometheus:\n  Host: 127.0.0.1\n  Port: " + std::to_string(instance.metrics_port) + "\n";
    instance.service = std::make_unique<E2eService>(options);
    // Health answers once serving began, which is after the registration.
    EXPECT_EQ(instance.service->client().HealthStatus(""), 1) << instance.service->child().err();
    return instance;
  }

  void WaitForRegistered(size_t n) {
    ASSERT_TRUE(Eventually([&] { return testing::EtcdEntries(key_ + "/").size() == n; }))
        << "never " << n << " keys";
  }

  // Waits until every instance from `first` on has answered listings.
  bool AllAnswer(size_t first = 0) {
    return Eventually([&] {
      for (size_t i = first; i < instances_.size(); ++i) {
        if (ListingsAnswered(instances_[i]) == 0) return false;
      }
      return true;
    });
  }

  std::string EtcdTarget() const {
    return "etcd://" + testing::E2eEnv("CORVEX_TEST_ETCD_ADDR") + "/" + key_;
  }

  std::unique_ptr<testing::ChildProcess> StartLoad() {
    const auto bound = std::chrono::duration_cast<seconds>(2 * kLimit).count();
    return std::make_unique<testing::ChildProcess>(std::vector<std::string>{
        CORVEX_LOAD, "--target", EtcdTarget(), "--mix", mix_, "--concurrency",
        std::to_string(kCallers), "--warmup", "0", "--duration", std::to_string(bound)});
  }

  // Ends the load and returns its report, once it ended with status 0.
  static nlohmann::json StopLoad(testing::ChildProcess& load) {
    load.Signal(SIGTERM);
    EXPECT_EQ(load.Wait(seconds(60)), 0) << load.err();
    return nlohmann::json::parse(load.out(), nullptr, /*allow_exceptions=*/false);
  }

  testing::TempDir dir_;
  std::string key_;
  std::string mix_;
  std::vector<Instance> instances_;
};

TEST_F(E2eFleetTest, RollingRestartFailsNoCallAndTheNewInstancesTakeCalls) {
  auto load = StartLoad();
  ASSERT_TRUE(AllAnswer()) << "the load never reached every instance";
  std::set<std::string> started_later;
  for (size_t i = 0; i < 2; ++i) {
    E2eService& old = *instances_[i].service;
    old.child().Signal(SIGTERM);
    EXPECT_EQ(old.child().Wait(seconds(10)), 0) << old.child().err();
    instances_[i] = StartInstance();
    started_later.insert(instances_[i].service->target());
    WaitForRegistered(3);
    // As an operator's rolling restart does, the next instance goes only once
    // this one serves: here, once the load reached it.
    EXPECT_TRUE(AllAnswer(i)) << "the new instance " << i << " took no call";
  }
  const nlohmann::json report = StopLoad(*load);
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
  auto load = StartLoad();
  ASSERT_TRUE(AllAnswer()) << "the load never reached every instance";
  const std::string killed = instances_[0].service->target();
  instances_[0].service->child().Signal(SIGKILL);
  EXPECT_EQ(instances_[0].service->child().Wait(seconds(10)), 128 + SIGKILL);
  // No graceful stop revoked its lease: its key stays until the lease ends.
  EXPECT_EQ(testing::EtcdEntries(key_ + "/").size(), 3u);

  // The others serve on, long enough that a resolver still picking the dead
  // instance would have sent it hundreds of calls.
  constexpr int64_t kMore = 300;
  const int64_t before_1 = ListingsAnswered(instances_[1]);
  const int64_t before_2 = ListingsAnswered(instances_[2]);
  EXPECT_TRUE(Eventually([&] {
    return ListingsAnswered(instances_[1]) >= before_1 + kMore &&
           ListingsAnswered(instances_[2]) >= before_2 + kMore;
  })) << "the surviving instances stopped taking calls";

  const nlohmann::json report = StopLoad(*load);
  ASSERT_TRUE(report.is_object()) << load->out();
  int64_t failed = 0;
  for (const auto& [code, n] : report["errors"].items()) {
    EXPECT_EQ(code, "14") << report.dump();  // UNAVAILABLE
    failed += n.get<int64_t>();
  }
  EXPECT_LE(failed, kCallers) << report.dump();
  // Listings that failed on the dead instance went once more elsewhere: the
  // calls that were on it when it died, and the few picked before its channel
  // was seen broken; never a share of all the calls that followed.
  EXPECT_LE(report["retried_elsewhere"].get<int64_t>(), 2 * kCallers) << report.dump();
  for (size_t i = 1; i < instances_.size(); ++i) {
    EXPECT_GT(report["calls_by_instance"].value(instances_[i].service->target(), 0),
              report["calls_by_instance"].value(killed, 0))
        << report.dump();
  }
}

}  // namespace
}  // namespace corvex
