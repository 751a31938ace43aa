// The circuit breaker through a MySQL outage under a steady load of listings:
// it opens while MySQL hangs, and once MySQL answers again every listing
// answers OK within the two seconds the breaker promises, instead of being
// refused long after the store is back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/server/testing/raw_client.h"
#include "tests/faults/fault_stores.h"
#include "tests/faults/load.h"
#include "tests/faults/service_process.h"

namespace corvex::faults {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kBreakerOpen = "circuit breaker is open";

struct Listing {
  Clock::time_point sent;
  Clock::time_point answered;
  Answer answer;
};

bool Refused(const Answer& answer) {
  return answer.code == grpc::StatusCode::UNAVAILABLE && answer.message == kBreakerOpen;
}

bool Listed(const Answer& answer) {
  return answer.code == grpc::StatusCode::OK && !answer.bytes.empty();
}

// Callers that keep listing the fixture's products, each pausing between its
// calls, and record when each call was sent and answered.
class ListingLoad {
 public:
  ListingLoad(const std::string& target, int64_t ent_id, int threads, milliseconds pause)
      : client_(target) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this, ent_id, pause] {
        while (!stop_.load()) {
          Listing listing;
          listing.sent = Clock::now();
          listing.answer = CallOnce(client_, Method::kBuyProductList, 0, 0, 0, ent_id);
          listing.answered = Clock::now();
          {
            std::lock_guard lock(mu_);
            listings_.push_back(std::move(listing));
          }
          std::this_thread::sleep_for(pause);
        }
      });
    }
  }
  ~ListingLoad() { Stop(); }

  // Answers of calls sent at or after `from` that match `which`.
  template <class Which>
  int Count(Clock::time_point from, Which which) {
    std::lock_guard lock(mu_);
    return static_cast<int>(
        std::count_if(listings_.begin(), listings_.end(),
                      [&](const Listing& l) { return l.sent >= from && which(l.answer); }));
  }

  // Whether the breaker refused at least three in four of the calls
  // answered since `from`, of enough calls to tell.
  bool WideOpenSince(Clock::time_point from) {
    std::lock_guard lock(mu_);
    int answered = 0;
    int refused = 0;
    for (const Listing& l : listings_) {
      if (l.answered < from) continue;
      ++answered;
      if (Refused(l.answer)) ++refused;
    }
    return answered >= 40 && 4 * refused >= 3 * answered;
  }

  std::vector<Listing> Stop() {
    stop_.store(true);
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
    std::lock_guard lock(mu_);
    return listings_;
  }

 private:
  const testing::RawClient client_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Listing> listings_;  // Guarded by mu_.
  std::vector<std::thread> threads_;
};

long Millis(Clock::duration d) { return std::chrono::duration_cast<milliseconds>(d).count(); }

TEST(BreakerRecoveryTest, ListingsAllAnswerWithinTwoSecondsOfMysqlAnsweringAgain) {
  const FaultStores* stores = FaultStores::Use();
  if (stores == nullptr) GTEST_SKIP() << "the fault stores are not running (fault_stores.sh up)";
  const LoadFixture fixture = LoadFixture::Make(1);
  // A time-out well inside the outage, so that each caller's listings keep
  // failing through it and the breaker is fully open when MySQL comes back.
  ServiceProcess service({.extra = "Timeout: 500\n"});
  ASSERT_TRUE(service.WaitUntilStarted()) << service.Output();

  // The breaker's promise: full service this long after the store answers.
  constexpr auto kRecovery = std::chrono::seconds(2);
  // The outage: a hang several time-outs long.
  constexpr auto kOutage = std::chrono::seconds(3);
  constexpr auto kLongestWait = std::chrono::seconds(60);

  ListingLoad load(service.target(), fixture.ent_id, 32, milliseconds(25));
  const auto began = Clock::now();
  ASSERT_TRUE(PollUntil([&] { return load.Count(began, Listed) >= 100; }, kLongestWait))
      << "the listings do not answer";

  const auto hung = Clock::now();
  stores->Hang("mysql");
  // Hung for the outage and at least until the breaker refuses nearly every
  // call, so that MySQL comes back to a breaker that is wide open.
  const bool opened = PollUntil(
      [&] {
        const auto now = Clock::now();
        return now - hung >= kOutage && load.WideOpenSince(now - std::chrono::seconds(1));
      },
      kLongestWait);
  stores->Resume("mysql");  // returns once MySQL answers
  const auto back = Clock::now();
  ASSERT_TRUE(opened) << "the breaker never opened wide while MySQL hung";

  // Calls sent from the recovery bound on must all list the products; they
  // are watched for as long again.
  const auto served_from = back + kRecovery;
  EXPECT_TRUE(PollUntil(
      [&] {
        return Clock::now() >= served_from + kRecovery &&
               load.Count(served_from, [](const Answer&) { return true; }) >= 200;
      },
      kLongestWait))
      << "too few listings after the recovery bound";
  const std::vector<Listing> listings = load.Stop();

  int sent_in_outage = 0;
  int refused_in_outage = 0;
  int refused_after = 0;
  int late = 0;
  std::string first_late;
  Clock::time_point last_refused = hung;
  for (const Listing& l : listings) {
    if (l.sent >= hung && l.sent < back) ++sent_in_outage;
    if (Refused(l.answer)) {
      ++(l.sent < back ? refused_in_outage : refused_after);
      last_refused = std::max(last_refused, l.answered);
    }
    if (l.sent >= served_from && !Listed(l.answer)) {
      if (late++ == 0) {
        first_late = std::to_string(l.answer.code) + " \"" + l.answer.message + "\" sent " +
                     std::to_string(Millis(l.sent - back)) + " ms after MySQL answered";
      }
    }
  }
  EXPECT_EQ(late, 0) << "listings sent " << Millis(kRecovery)
                     << " ms or more after MySQL answered again did not list the products; the "
                        "first: "
                     << first_late;
  std::cout << "[faults] breaker: " << listings.size() << " listings, " << refused_in_outage
            << " of " << sent_in_outage << " refused while MySQL hung for " << Millis(back - hung)
            << " ms, " << refused_after << " after; the last refusal answered "
            << Millis(last_refused - back) << " ms after MySQL answered again" << std::endl;
}

}  // namespace
}  // namespace corvex::faults
