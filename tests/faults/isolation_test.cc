// One hung store must not stop the others: while grants or revocations wait
// on a hung document store or cache, the listings (MySQL only) keep
// answering, health stays SERVING, the process keeps its thread count, and a
// SIGTERM still ends it with status 0. Waiting operations cost memory, not
// threads, and all of them finish once the store answers again.
#include <gmock/gmock.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/server/testing/raw_client.h"
#include "rpc/pb/corvex.pb.h"
#include "tests/faults/fault_stores.h"
#include "tests/faults/load.h"
#include "tests/faults/service_process.h"
#include "tests/support/service_fixture.h"

namespace corvex::faults {
namespace {

using Clock = std::chrono::steady_clock;

int TotalThreads(const ServiceProcess& service) {
  int total = 0;
  for (const auto& [name, count] : service.Threads()) total += count;
  return total;
}

std::string ThreadNames(const ServiceProcess& service) {
  std::string names;
  for (const auto& [name, count] : service.Threads()) {
    names += name + " x" + std::to_string(count) + ", ";
  }
  return names;
}

// A thread per waiting operation would add one per call; what may start
// while stores hang is bounded and small: the document client's threads (at
// most Size), the log writer, and what gRPC adds under load.
constexpr int kThreadsThatMayStart = 16;

double RssMib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Many calls in flight at once from one thread: gRPC's asynchronous generic
// client, so that the test itself needs no thread per call.
class CallsInFlight {
 public:
  explicit CallsInFlight(const std::string& target)
      : channel_(grpc::CreateChannel(target, grpc::InsecureChannelCredentials())),
        stub_(channel_) {}

  ~CallsInFlight() {
    for (auto& call : calls_) call->context.TryCancel();
    Collect(calls_.size() - finished_, Clock::now() + std::chrono::seconds(30));
    queue_.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (queue_.Next(&tag, &ok)) {
    }
  }

  void Start(const std::string& path, const std::string& request, std::chrono::seconds deadline) {
    auto call = std::make_unique<Call>();
    call->context.set_deadline(std::chrono::system_clock::now() + deadline);
    grpc::Slice slice(request);
    grpc::ByteBuffer buffer(&slice, 1);
    call->reader = stub_.PrepareUnaryCall(&call->context, path, buffer, &queue_);
    call->reader->StartCall();
    call->reader->Finish(&call->reply, &call->status, call.get());
    calls_.push_back(std::move(call));
  }

  // Waits until `count` more calls have answered or the deadline passes;
  // the answers so far by status code.
  std::map<grpc::StatusCode, int> Collect(size_t count, Clock::time_point deadline) {
    for (size_t got = 0; got < count; ++got) {
      void* tag = nullptr;
      bool ok = false;
      const auto until = std::chrono::system_clock::now() + (deadline - Clock::now());
      if (queue_.AsyncNext(&tag, &ok, until) != grpc::CompletionQueue::GOT_EVENT) break;
      ++finished_;
      const grpc::Status& status = static_cast<Call*>(tag)->status;
      ++codes_[status.error_code()];
      ++answers_[{status.error_code(), status.error_message()}];
    }
    return codes_;
  }

  size_t finished() const { return finished_; }
  // The answers so far with this code and text.
  int answered(grpc::StatusCode code, const std::string& message) const {
    const auto found = answers_.find({code, message});
    return found == answers_.end() ? 0 : found->second;
  }

 private:
  struct Call {
    grpc::ClientContext context;
    std::unique_ptr<grpc::GenericClientAsyncResponseReader> reader;
    grpc::ByteBuffer reply;
    grpc::Status status;
  };

  std::shared_ptr<grpc::Channel> channel_;
  grpc::GenericStub stub_;
  grpc::CompletionQueue queue_;
  std::vector<std::unique_ptr<Call>> calls_;
  size_t finished_ = 0;
  std::map<grpc::StatusCode, int> codes_;
  std::map<std::pair<grpc::StatusCode, std::string>, int> answers_;
};

std::string Grant(int64_t product, int64_t ent_id) {
  AddUsePersonReq request;
  request.set_wait_empower_id(product);
  request.set_ent_user_id(NewMemberId());
  request.set_entid(ent_id);
  return request.SerializeAsString();
}

std::string Revocation(int64_t seat) {
  DelUsePersonReq request;
  request.set_quorvane_power_id(seat);
  return request.SerializeAsString();
}

// Membership seats of the fixture's membership product, for revocations.
std::vector<int64_t> MembershipSeats(const LoadFixture& fixture, int count) {
  testing::SqlAdmin sql;
  const std::string values = [&] {
    std::string rows;
    for (int i = 0; i < count; ++i) {
      if (i > 0) rows += ", ";
      rows += "(" + std::to_string(fixture.membership_product) + ", " +
              std::to_string(fixture.ent_id) + ", " + std::to_string(NewMemberId()) +
              ", 1, NOW(), NOW())";
    }
    return rows;
  }();
  sql.Exec(
      "INSERT INTO quorvane_power (wait_empower_id, ent_id, ent_user_id, status, create_time, "
      "update_time) VALUES " +
      values);
  std::vector<int64_t> seats;
  for (const auto& row :
       sql.Query("SELECT id FROM quorvane_power WHERE wait_empower_id = " +
                 std::to_string(fixture.membership_product) + " AND status = 1 ORDER BY id")) {
    seats.push_back(std::stoll(row[0].value_or("0")));
  }
  return seats;
}

struct Hung {
  const char* store;
  const char* waiting;  // what waits on it
};

void PrintTo(const Hung& hung, std::ostream* out) { *out << hung.store; }

class IsolationTest : public ::testing::TestWithParam<Hung> {
 protected:
  void SetUp() override {
    stores_ = FaultStores::Use();
    if (stores_ == nullptr) GTEST_SKIP() << "the fault stores are not running";
  }
  const FaultStores* stores_ = nullptr;
};

TEST_P(IsolationTest, ListingsAndHealthAnswerWhileOperationsWaitOnAHungStore) {
  constexpr int kWaiting = 150;
  constexpr int kProbes = 60;
  const Hung hung = GetParam();
  const LoadFixture fixture = LoadFixture::Make(0);
  const std::vector<int64_t> seats = std::string(hung.store) == "redis"
                                         ? MembershipSeats(fixture, kWaiting)
                                         : std::vector<int64_t>{};
  ServiceProcess service;
  ASSERT_TRUE(service.WaitUntilStarted()) << service.Output();
  testing::RawClient client(service.target());
  ASSERT_EQ(CallOnce(client, Method::kBuyProductList, 0, 0, 0, fixture.ent_id).code,
            grpc::StatusCode::OK);
  const int threads_before = TotalThreads(service);

  stores_->Hang(hung.store);
  CallsInFlight waiting(service.target());
  for (int i = 0; i < kWaiting; ++i) {
    if (std::string(hung.store) == "redis") {
      waiting.Start("/Corvex/delUsePerson", Revocation(seats[i]), std::chrono::seconds(30));
    } else {
      waiting.Start("/Corvex/addUsePerson", Grant(fixture.subscription_product, fixture.ent_id),
                    std::chrono::seconds(30));
    }
  }
  // Every waiting call has had its answer from the time-out.
  const auto answered = waiting.Collect(kWaiting, Clock::now() + std::chrono::seconds(60));
  EXPECT_EQ(waiting.finished(), static_cast<size_t>(kWaiting));
  EXPECT_THAT(answered, ::testing::Contains(::testing::Key(grpc::StatusCode::DEADLINE_EXCEEDED)));

  // The operations still wait on the store; the listings do not wait for them.
  std::vector<double> latencies_ms;
  for (int i = 0; i < kProbes; ++i) {
    const auto began = Clock::now();
    const Answer answer =
        CallOnce(client, i % 2 == 0 ? Method::kBuyProductList : Method::kUsePersonList,
                 fixture.subscription_product, 0, 0, fixture.ent_id);
    latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
    ASSERT_EQ(answer.code, grpc::StatusCode::OK) << answer.message;
    if (answer.method == Method::kBuyProductList) {
      BuyProductListResp response;
      ASSERT_TRUE(response.ParseFromString(answer.bytes));
      EXPECT_EQ(response.data_size(), 2) << "both products of the enterprise";
    }
  }
  EXPECT_EQ(client.HealthStatus(""), 1);
  const int threads_hung = TotalThreads(service);
  EXPECT_LE(threads_hung, threads_before + kThreadsThatMayStart)
      << "waiting operations must hold no thread: " << ThreadNames(service);

  std::sort(latencies_ms.begin(), latencies_ms.end());
  std::cout << "[faults] " << hung.store << " hung under " << kWaiting << " waiting "
            << hung.waiting << ": listings p50 " << latencies_ms[latencies_ms.size() / 2]
            << " ms, p99 " << latencies_ms[latencies_ms.size() * 99 / 100] << " ms; threads "
            << threads_before << " -> " << threads_hung << std::endl;

  const auto signalled = Clock::now();
  service.child().Signal(SIGTERM);
  EXPECT_EQ(service.child().Wait(std::chrono::seconds(8)), 0) << service.Output();
  std::cout
      << "[faults] SIGTERM with " << hung.store << " hung: ended after "
      << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled).count()
      << " ms" << std::endl;
  EXPECT_THAT(service.Output(), ::testing::HasSubstr("operations still running"));
  stores_->Resume(hung.store);
}

INSTANTIATE_TEST_SUITE_P(EachStore, IsolationTest,
                         ::testing::Values(Hung{"mongo", "subscription grants"},
                                           Hung{"redis", "membership revocations"}),
                         [](const auto& info) { return std::string(info.param.store); });

// Ten thousand grants waiting on a hung document store: the thread count
// stays flat and all of them finish once the store answers again, whether
// their calls wait with them (no time-out) or were answered at the time-out
// while the operations wait on.
struct ManyWaiting {
  const char* name;
  const char* settings;  // extra configuration lines
  grpc::StatusCode answer;
};

void PrintTo(const ManyWaiting& many, std::ostream* out) { *out << many.name; }

class IsolationManyTest : public ::testing::TestWithParam<ManyWaiting> {};

// The service admits 10,000 live operations. Nine thousand wait in the
// optimized build, below that limit; the sanitizer build, several times
// slower per grant, checks the same with two thousand so that the case stays
// within the suite's time limit. Going beyond the limit takes the optimized
// build, so make test runs these cases once more from the optimized tree
// (scripts/test.sh), against its binary.
constexpr int kServiceOperationsLimit = 10000;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kManyWaiting = 2000;
constexpr int kBeyondTheLimit = 0;
#else
constexpr int kManyWaiting = 9000;
// With every call held open the optimized build then fills the limit and
// sends this many more, which must be refused at once (with a time-out the
// answered calls leave their operations live too, but the breaker turns
// some calls away first, so only the held case counts them).
constexpr int kBeyondTheLimit = 2000;
#endif

TEST_P(IsolationManyTest, ThousandsOfWaitingGrantsCostMemoryNotThreadsAndAllFinish) {
  constexpr int kWaiting = kManyWaiting;
  const ManyWaiting many = GetParam();
  const FaultStores* stores = FaultStores::Use();
  if (stores == nullptr) GTEST_SKIP() << "the fault stores are not running";
  const LoadFixture fixture = LoadFixture::Make(0);
  ServiceProcess service({.mongo_size = 4, .mysql_max_open = 16, .extra = many.settings});
  ASSERT_TRUE(service.WaitUntilStarted()) << service.Output();
  testing::RawClient client(service.target());
  ASSERT_EQ(CallOnce(client, Method::kBuyProductList, 0, 0, 0, fixture.ent_id).code,
            grpc::StatusCode::OK);
  const int threads_before = TotalThreads(service);
  const double rss_before = RssMib(service.pid());
  auto documents = [&](const char* state) {
    const auto metrics = service.Metrics();
    const auto found = metrics.find("store_mongo_operations{state=\"" + std::string(state) + "\"}");
    return found == metrics.end() ? -1.0 : found->second;
  };
  auto operations = [&](const char* name) {
    const auto metrics = service.Metrics();
    const auto found = metrics.find(std::string("rpc_server_operations_") + name);
    return found == metrics.end() ? -1.0 : found->second;
  };

  stores->Hang("mongo");
  CallsInFlight waiting(service.target());
  for (int i = 0; i < kWaiting; ++i) {
    waiting.Start("/Corvex/addUsePerson", Grant(fixture.subscription_product, fixture.ent_id),
                  std::chrono::seconds(600));
  }
  // With a time-out every call has its answer while its operation waits on;
  // the breaker may turn the last ones away once the time-outs pile up.
  int reaching_the_store = kWaiting;
  if (many.answer == grpc::StatusCode::DEADLINE_EXCEEDED) {
    const auto answered = waiting.Collect(kWaiting, Clock::now() + std::chrono::seconds(120));
    EXPECT_EQ(waiting.finished(), static_cast<size_t>(kWaiting));
    reaching_the_store = answered.count(many.answer) ? answered.at(many.answer) : 0;
    EXPECT_GT(reaching_the_store, kWaiting / 2);
  }
  EXPECT_TRUE(PollUntil([&] { return documents("waiting") >= reaching_the_store - 4; },
                        std::chrono::seconds(120)))
      << "the grants never all reached the document store";
  const int threads_hung = TotalThreads(service);
  const double rss_hung = RssMib(service.pid());
  EXPECT_LE(threads_hung, threads_before + kThreadsThatMayStart) << ThreadNames(service);
  // Memory is reported, not asserted: the sanitizer build that runs here
  // multiplies it; the figures that count come from the optimized build.
  EXPECT_EQ(CallOnce(client, Method::kBuyProductList, 0, 0, 0, fixture.ent_id).code,
            grpc::StatusCode::OK);
  std::cout << "[faults] " << many.name << ": " << kWaiting << " grants waiting on hung mongo: "
            << "threads " << threads_before << " -> " << threads_hung << ", RSS " << rss_before
            << " -> " << rss_hung << " MiB" << std::endl;

  // Up to the limit calls still wait; beyond it every call is refused at
  // once, listings too, and the process goes on.
  constexpr int kFilling = kServiceOperationsLimit - kWaiting;
  CallsInFlight filling(service.target());
  if (many.answer == grpc::StatusCode::OK && kBeyondTheLimit > 0) {
    for (int i = 0; i < kFilling + kBeyondTheLimit; ++i) {
      filling.Start("/Corvex/addUsePerson", Grant(fixture.subscription_product, fixture.ent_id),
                    std::chrono::seconds(600));
    }
    filling.Collect(kBeyondTheLimit, Clock::now() + std::chrono::seconds(120));
    EXPECT_EQ(filling.finished(), static_cast<size_t>(kBeyondTheLimit));
    EXPECT_EQ(filling.answered(grpc::StatusCode::UNKNOWN, "service overloaded"), kBeyondTheLimit)
        << "calls beyond the limit of live operations must be refused at once";
    const Answer listing = CallOnce(client, Method::kBuyProductList, 0, 0, 0, fixture.ent_id);
    EXPECT_EQ(listing.code, grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(listing.message, "service overloaded");
    EXPECT_EQ(operations("limit"), kServiceOperationsLimit);
    EXPECT_EQ(operations("live"), kServiceOperationsLimit);
    EXPECT_EQ(operations("refused_total"), kBeyondTheLimit + 1);
    std::cout << "[faults] " << many.name << ": at the limit of " << kServiceOperationsLimit
              << " live operations, RSS " << RssMib(service.pid()) << " MiB" << std::endl;
  }

  stores->Resume("mongo");
  if (many.answer == grpc::StatusCode::OK && kBeyondTheLimit > 0) {
    const auto filled = filling.Collect(kFilling, Clock::now() + std::chrono::seconds(300));
    EXPECT_EQ(filled.count(grpc::StatusCode::OK) ? filled.at(grpc::StatusCode::OK) : 0, kFilling);
  }
  if (many.answer == grpc::StatusCode::OK) {
    const auto answered = waiting.Collect(kWaiting, Clock::now() + std::chrono::seconds(300));
    EXPECT_EQ(waiting.finished(), static_cast<size_t>(kWaiting));
    EXPECT_EQ(answered.count(many.answer) ? answered.at(many.answer) : 0, kWaiting);
  }
  EXPECT_TRUE(PollUntil([&] { return documents("waiting") == 0 && documents("running") == 0; },
                        std::chrono::seconds(300)))
      << "operations still wait after the store came back";
  // Every operation has ended, so the limit has all its room again.
  EXPECT_TRUE(PollUntil([&] { return operations("live") == 0; }, std::chrono::seconds(60)))
      << operations("live") << " operations still live";
  std::cout << "[faults] " << many.name << ": after mongo answered again, RSS "
            << RssMib(service.pid()) << " MiB" << std::endl;
}

INSTANTIATE_TEST_SUITE_P(CallsAndOperations, IsolationManyTest,
                         ::testing::Values(ManyWaiting{"calls_in_flight", "Timeout: 0\n",
                                                       grpc::StatusCode::OK},
                                           ManyWaiting{"calls_answered_at_the_time_out", "",
                                                       grpc::StatusCode::DEADLINE_EXCEEDED}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvex::faults
