/*
 * Drives one fault case: a real service under steady load, a store that fails and returns, then a
 * verdict on what the load saw and what the service left behind. The constructor starts the
 * service and its load, WarmUp records a thread baseline, and StoreIsBack times recovery by
 * repeating ServesFully until one pass succeeds. Finish stops the load, judges the collected
 * answers, and polls NotIdle until connections and threads have settled. WarmUp belongs before the
 * fault and Finish comes last, because the thread check compares against the baseline.
 */
#include "tests/faults/fault_case.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <iostream>
#include <optional>

#include "tests/faults/fault_stores.h"
#include "tests/support/service_fixture.h"

namespace corvex::faults {
namespace {

using Clock = std::chrono::steady_clock;

// Unix seconds stored in a document field, from its canonical extended JSON
// ({ "v" : { "$numberLong" : "1700000000" } }); 0 when absent.
int64_t StoredSeconds(const testing::StoredField& field) {
  // The key "$numberLong" holds no digit, so the first digit found starts the value; stoll then
  // stops at the closing quote, giving 1700000000 for the example above.
  const size_t digits = field.json.find_first_of("0123456789");
  return field.present && digits != std::string::npos ? std::stoll(field.json.substr(digits)) : 0;
}

std::string Join(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += "\n  " + item;
  return text;
}

}  // namespace

// Proves a whole grant, not just an OK: a planted cache entry must be gone and the member's
// document freshly stamped, and then a listing must return products. Every attempt plants the
// entry again and assigns a new member id, so it can be repeated while a store recovers.
bool ServesFully(const testing::RawClient& client, const LoadFixture& fixture) {
  testing::RedisAdmin redis;
  testing::MongoAdmin mongo;
  const std::string cached = "baseinfo_" + fixture.membership_user;
  redis.Set(cached, "stale");
  // Taken before the call and in whole seconds, like the stored time, so an update within the same
  // second still passes the "< began" test.
  const int64_t began = std::time(nullptr);
  const Answer assigned = CallOnce(client, Method::kAddUsePerson, fixture.membership_product,
                                   NewMemberId(), 0, fixture.ent_id);
  if (assigned.code != grpc::StatusCode::OK ||
      assigned.bytes != std::string("\x1a\x02\x08\x01", 4)) {
    return false;
  }
  if (redis.Exists(cached)) return false;
  if (StoredSeconds(mongo.Field(fixture.membership_user, "auto_updatetime")) < began) return false;
  const Answer listed = CallOnce(client, Method::kBuyProductList, 0, 0, 0, fixture.ent_id);
  return listed.code == grpc::StatusCode::OK && !listed.bytes.empty();
}

int Total(const ThreadCounts& threads) {
  int total = 0;
  for (const auto& [name, count] : threads) total += count;
  return total;
}

// Returns the reasons the service is not idle, each ending in "; ", or an empty string when it is.
// Callers poll it, since connections may take a while to be handed back.
std::string NotIdle(ServiceProcess& service, int64_t max_idle, const ThreadCounts& baseline) {
  std::string why;
  const std::map<std::string, double> metrics = service.Metrics();
  // A missing sample adds a reason itself, so a metric that disappears counts as not idle instead
  // of passing as zero.
  auto gauge = [&](const std::string& sample) -> std::optional<double> {
    const auto it = metrics.find(sample);
    if (it == metrics.end()) {
      why += sample + " missing; ";
      return std::nullopt;
    }
    return it->second;
  };
  for (const char* busy :
       {R"(store_mysql_connections{state="in_use"})", R"(store_mysql_connections{state="waiting"})",
        R"(store_mongo_operations{state="running"})",
        R"(store_mongo_operations{state="waiting"})"}) {
    if (auto value = gauge(busy); value && *value != 0) {
      why += std::string(busy) + " is " + std::to_string(*value) + "; ";
    }
  }
  const auto mysql_idle = gauge(R"(store_mysql_connections{state="idle"})");
  if (mysql_idle && *mysql_idle > static_cast<double>(max_idle)) {
    why += "idle MySQL connections " + std::to_string(*mysql_idle) + "; ";
  }
  const auto redis_active = gauge(R"(store_redis_connections{pool="newother",state="active"})");
  const auto redis_idle = gauge(R"(store_redis_connections{pool="newother",state="idle"})");
  // The active count includes idle connections, so the difference is what is still borrowed: 5
  // active and 3 idle report 2.
  if (redis_active && redis_idle && *redis_active != *redis_idle) {
    why += "cache connections borrowed: " + std::to_string(*redis_active - *redis_idle) + "; ";
  }
  const MysqlSessions sessions = ServiceSessions();
  if (sessions.busy != 0 || sessions.total > max_idle) {
    why += "MySQL sessions of the service: " + std::to_string(sessions.total) + " (" +
           std::to_string(sessions.busy) + " busy); ";
  }
  // gRPC (the registry's client) names its own threads and sizes its
  // executors itself, and the loop threads ("corvex-loop") are a fixed set;
  // the threads that keep the binary's name are the ones the service starts
  // as it needs them: the document handle's and the name lookups' threads,
  // the time-out's timer, the log writer.
  for (const auto& [name, count] : service.Threads()) {
    if (name != "corvex") continue;
    const auto it = baseline.find(name);
    // A name absent from the baseline counts as 0. Only growth is reported: 4 before and 5 now is
    // a reason, 3 now is not.
    const int before = it == baseline.end() ? 0 : it->second;
    if (count > before) {
      why += "threads \"" + name + "\" " + std::to_string(before) + " -> " + std::to_string(count) +
             "; ";
    }
  }
  return why;
}

FaultCase::FaultCase(const ServiceSettings& settings, int threads)
    : settings_(settings), fixture_(LoadFixture::Make(400)) {
  service_ = std::make_unique<ServiceProcess>(settings_);
  EXPECT_TRUE(service_->WaitUntilStarted()) << service_->Output();
  load_ = std::make_unique<LoadDriver>(service_->target(), fixture_, threads);
}

FaultCase::~FaultCase() = default;

// Call it as soon as the store answers again, because the clock starts here. On a timeout
// recovered_after_ stays unset, which Finish reports as a failure.
void FaultCase::StoreIsBack() {
  // Bounds only the wait, so that a service that never recovers fails the
  // case instead of hanging it; the bound on recovery is Finish's.
  constexpr std::chrono::seconds kLongestWait{60};
  const testing::RawClient client(service_->target());
  const auto back = Clock::now();
  std::optional<Clock::time_point> served;
  PollUntil(
      [&] {
        // Stamped after the checks pass, so the measured recovery includes the successful attempt
        // itself.
        if (ServesFully(client, fixture_)) served = Clock::now();
        return served.has_value();
      },
      kLongestWait);
  // Set even when nothing succeeded, so that Finish does not wait a second time.
  recovery_measured_ = true;
  if (served) {
    recovered_after_ = std::chrono::duration_cast<std::chrono::milliseconds>(*served - back);
  }
}

void FaultCase::WarmUp() {
  EXPECT_TRUE(load_->WaitFor(60)) << "no load answers";
  // Read only after the load has been answered, so threads started to serve it belong to the
  // baseline and are not taken for a leak.
  baseline_threads_ = service_->Threads();
}

std::vector<Answer> FaultCase::Finish(const std::string& name, const Expectations& expect) {
  std::vector<Answer> answers = load_->Stop();
  EXPECT_TRUE(service_->Running()) << name << ": the service ended\n" << service_->Output();

  std::vector<std::string> disallowed;
  int disallowed_count = 0;
  for (const Answer& answer : answers) {
    const std::string reason = Disallowed(answer, fixture_);
    if (reason.empty()) continue;
    ++disallowed_count;
    // Every disallowed answer is counted, but only the first ten are printed.
    if (disallowed.size() < 10) disallowed.push_back(reason);
  }
  EXPECT_EQ(disallowed_count, 0) << name << ":" << Join(disallowed);
  if (expect.failures_visible) {
    EXPECT_GT(std::count_if(answers.begin(), answers.end(), ShowsStoreFailure), 0)
        << name << ": the fault never showed in an answer";
  }

  // A case that did not call StoreIsBack is measured here, with the load already stopped.
  if (!recovery_measured_) StoreIsBack();
  EXPECT_TRUE(recovered_after_.has_value() && *recovered_after_ <= expect.recovery)
      << name << ": no full call succeeded within " << expect.recovery.count()
      << " s of the store's return"
      << (recovered_after_
              ? " (the first after " + std::to_string(recovered_after_->count()) + " ms)"
              : "");

  if (expect.timed_out_writes_land) {
    // Late writes get up to 30 seconds to land before LostWrites compares the answers with what
    // was stored.
    EXPECT_TRUE(
        PollUntil([&] { return PendingAssignments(answers).empty(); }, std::chrono::seconds(30)))
        << name << ": assignments that timed out were never written";
  }
  EXPECT_THAT(LostWrites(answers, fixture_), ::testing::IsEmpty()) << name;

  std::string busy;
  EXPECT_TRUE(PollUntil(
      [&] {
        // Overwritten on each poll, so a failure prints the reasons from the last look only.
        busy = NotIdle(*service_, settings_.mysql_max_idle, baseline_threads_);
        return busy.empty();
      },
      std::chrono::seconds(30)))
      << name << ": not idle after the load: " << busy;

  EXPECT_EQ(service_->Output().find(FaultStores::Use()->service_pass()), std::string::npos)
      << name << ": the MySQL password appears in the output";
  std::cout << "[faults] " << name << ": " << answers.size() << " answers; " << Summarize(answers)
            << "a full call succeeded "
            << (recovered_after_ ? std::to_string(recovered_after_->count()) + " ms" : "never")
            << " after the store was back; threads " << Total(baseline_threads_) << " -> "
            << Total(service_->Threads()) << std::endl;
  return answers;
}

}  // namespace corvex::faults
