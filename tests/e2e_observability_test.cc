// Operating the corvex binary: its etcd registration, metrics endpoint, trace
// export, log files and stop sequence, each seen from outside the process
// (etcd's own API, HTTP scrapes, an in-test collector, the files on disk, the
// process's status).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/observability/testing/collector.h"
#include "lib/common/testing/stores_required.h"
#include "rpc/pb/corvex.pb.h"
#include "tests/support/e2e_service.h"
#include "tests/support/e2e_stores.h"

namespace corvex {
namespace {

using grpc::StatusCode;
using ::testing::ContainsRegex;
using testing::CredentialHash;
using testing::E2eService;
using testing::E2eServiceOptions;
using testing::E2eSql;
using testing::Eventually;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::PendingCall;
using testing::RandomId;
using testing::RawReply;
using testing::TableLock;

// Runs the corvex binary against real stores and checks what an operator would see: registry
// entries, scraped metrics, exported spans, log files and exit status. Each test passes its
// settings as extra configuration text to an E2eService, makes calls, and often ends the process
// with SIGTERM before reading what it left behind. The stop tests share one method: a TableLock
// blocks the listing's statement, E2eSql confirms that a session is waiting on the lock, and only
// then is the signal sent. Where the lock is released relative to the signal and the exit decides
// which ending is tested.
const std::string kDated = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
// These two ids are sent in the traceparent header and expected back unchanged, in the exported
// span and in the error log.
constexpr char kTraceId[] = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr char kParentSpan[] = "00f067aa0ba902b7";

class E2eObservabilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::E2eStoresConfigured()) {
      CORVEX_SKIP_WITHOUT_STORES("the test stores are not configured");
    }
  }
};

std::string ListingOf(int64_t ent_id) {
  BuyProductListReq request;
  request.set_entid(ent_id);
  return request.SerializeAsString();
}

// The header is version, trace id, parent span id and flags joined by dashes. The final 01 marks
// the caller's trace as sampled.
std::multimap<std::string, std::string> Traced() {
  return {{"traceparent", std::string("00-") + kTraceId + "-" + kParentSpan + "-01"}};
}

// Matches whole lines only. A newline is put in front so that the first line can match too, and
// the closing newline keeps a wanted count of "1" from matching a line that ends in "10".
bool HasLine(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// The key goes in without a trailing slash, and the text ends in a newline so that another section
// can follow it.
std::string EtcdSection(const std::string& key) {
  return "Etcd:\n  Hosts:\n    - " + testing::E2eEnv("CORVEX_TEST_ETCD_ADDR") + "\n  Key: " + key +
         "\n";
}

// Every line of a log file, each parsed as JSON (a line that is not JSON
// fails the test).
std::vector<nlohmann::json> JsonLines(const std::string& path) {
  // A file that cannot be opened gives an empty list and no failure here, so callers that need
  // lines must check for them.
  std::vector<nlohmann::json> lines;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) {
    // With exceptions off, a bad line yields a discarded value. It is reported below and left out
    // of the result, so the remaining lines are still read.
    auto parsed = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    EXPECT_FALSE(parsed.is_discarded()) << path << ": " << line;
    if (!parsed.is_discarded()) lines.push_back(std::move(parsed));
  }
  return lines;
}

bool AnyContent(const std::vector<nlohmann::json>& lines, const std::string& prefix) {
  for (const auto& line : lines) {
    // The object check comes first because value() throws on any other JSON type. rfind from
    // position 0 can match only at the start, so this is a prefix test.
    if (line.is_object() && line.value("content", "").rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// ---- registry

TEST_F(E2eObservabilityTest, PublishesItsAddressUnderATenSecondLeaseUntilSigterm) {
  const struct {
    const char* name;
    std::string listen_on;
    std::vector<std::string> environment;
    std::string published;  // "%port%" stands for the port
  } cases[] = {
      {"concrete host", "127.0.0.1:%port%", {}, "127.0.0.1:%port%"},
      {"empty host", ":%port%", {"POD_IP=10.1.2.3"}, "10.1.2.3:%port%"},
      {"any host", "0.0.0.0:%port%", {"POD_IP=10.1.2.3"}, "10.1.2.3:%port%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prefix = "e2e/" + testing::RandomName() + "/";
    // The last slash is cut off: for the prefix "e2e/x/" the configured key is "e2e/x", and the
    // entries then appear as "e2e/x/" plus the lease id.
    E2eService service({.extra = EtcdSection(prefix.substr(0, prefix.size() - 1)),
                        .listen_on = c.listen_on,
                        .environment = c.environment});
    // Health answers once serving began, which is after the publication.
    ASSERT_EQ(service.client().HealthStatus(""), 1) << service.child().err();

    const auto entries = testing::EtcdEntries(prefix);
    ASSERT_EQ(entries.size(), 1u);
    // The port is chosen when the service is built, so it is read back from the target, after the
    // last colon, and put into the expected value.
    const std::string port = service.target().substr(service.target().rfind(':') + 1);
    // The key ends in the decimal id of the lease it hangs on, which keeps several instances under
    // one prefix apart.
    EXPECT_EQ(entries[0].key, prefix + std::to_string(entries[0].lease));
    std::string published = c.published;
    // 6 is the length of "%port%".
    published.replace(published.find("%port%"), 6, port);
    EXPECT_EQ(entries[0].value, published);
    const testing::LeaseTime lease = testing::EtcdLease(entries[0].lease);
    // The granted time is fixed at ten seconds, while the remaining time runs down between
    // renewals and so is only checked to be above zero.
    EXPECT_EQ(lease.granted, 10);
    EXPECT_GT(lease.ttl, 0);

    service.child().Signal(SIGTERM);
    EXPECT_EQ(service.child().Wait(), 0) << service.child().err();
    EXPECT_TRUE(testing::EtcdEntries(prefix).empty()) << "the key outlived the graceful stop";
    // etcd reports a remaining time of -1 for a lease that no longer exists. The stop therefore
    // revoked the lease itself and did not merely delete the key.
    EXPECT_EQ(testing::EtcdLease(entries[0].lease).ttl, -1);
  }
}

TEST_F(E2eObservabilityTest, RegistersAgainWhenItsLeaseIsRevokedBehindItsBack) {
  const std::string prefix = "e2e/" + testing::RandomName() + "/";
  E2eService service({.extra = EtcdSection(prefix.substr(0, prefix.size() - 1))});
  ASSERT_EQ(service.client().HealthStatus(""), 1) << service.child().err();
  const auto first = testing::EtcdEntries(prefix);
  ASSERT_EQ(first.size(), 1u);

  // Revoking a lease also deletes the keys attached to it, so the entry vanishes while the process
  // still runs.
  testing::EtcdRevoke(first[0].lease);
  std::vector<testing::EtcdEntry> again;
  EXPECT_TRUE(Eventually([&] {
    // The last reading is kept outside the lambda, so the checks below look at the same entries
    // that ended the wait.
    again = testing::EtcdEntries(prefix);
    return !again.empty();
  })) << service.child().out()
      << service.child().err();
  ASSERT_EQ(again.size(), 1u);
  // A revoked lease cannot be renewed, so registering again needs a new one, and with it a new
  // key. The published address stays the same.
  EXPECT_NE(again[0].lease, first[0].lease);
  EXPECT_EQ(again[0].key, prefix + std::to_string(again[0].lease));
  EXPECT_EQ(again[0].value, service.listen_on());
}

TEST_F(E2eObservabilityTest, AnUnreachableRegistryEndsTheStartWithStatus2) {
  E2eService service({.extra = "Etcd:\n  Hosts:\n    - 127.0.0.1:1\n  Key: e2e/unreachable\n"});
  EXPECT_EQ(service.child().Wait(std::chrono::seconds(60)), 2);
  // The start line is printed before registration is tried, so it appears even though the start
  // fails.
  EXPECT_THAT(service.child().out(), HasSubstr("Starting rpc server at " + service.listen_on()));
  EXPECT_THAT(service.child().err(),
              ContainsRegex("(^|\n)" + kDated + "[^\n]*127\\.0\\.0\\.1:1\n"));
}

// ---- metrics

TEST_F(E2eObservabilityTest, MetricsCountEachMethodByCodeAndShowTheStorePools) {
  const std::string db = std::string(testing::kE2eDatabase) + "_metrics";
  CredentialHash hash;
  hash.Set("billing", "s3cret-token");
  const int metrics_port = testing::FreePort();
  E2eService service(
      {.database = db,
       .extra = "Timeout: 300\nAuth: true\nRedis:\n  Host: " +
                testing::E2eEnv("CORVEX_TEST_REDIS_ADDR") + "\n  Key: " + hash.name() +
                "\nPrometheus:\n  Host: 127.0.0.1\n  Port: " + std::to_string(metrics_port) +
                "\n"});
  ASSERT_TRUE(service.Started()) << service.child().err();

  const std::multimap<std::string, std::string> credentials = {{"app", "billing"},
                                                               {"token", "s3cret-token"}};
  // These calls set the totals expected below: three listings answered OK, two seat queries
  // refused for lack of credentials, and one listing that times out. BuyProductList thus counts 3
  // + 1 = 4 durations and UsePersonList 2.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(
        service.client().Call("/Corvex/buyProductList", ListingOf(RandomId()), credentials).code,
        StatusCode::OK);
  }
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(service.client().Call("/Corvex/usePersonList", "").code, StatusCode::UNAUTHENTICATED);
  }
  {
    // The lock holds the listing's statement past the configured 300 ms, which turns this call
    // into the single DEADLINE_EXCEEDED.
    TableLock lock(db, "quorvane_wait_empower");
    EXPECT_EQ(
        service.client().Call("/Corvex/buyProductList", ListingOf(RandomId()), credentials).code,
        StatusCode::DEADLINE_EXCEEDED);
  }

  // Calls use the lower-case method names of the wire, but the metric labels carry the capitalized
  // ones.
  const std::vector<std::string> expected = {
      R"(rpc_server_requests_code_total{method="/Corvex/BuyProductList",code="OK"} 3)",
      R"(rpc_server_requests_code_total{method="/Corvex/BuyProductList",code="DEADLINE_EXCEEDED"} 1)",
      R"(rpc_server_requests_code_total{method="/Corvex/UsePersonList",code="UNAUTHENTICATED"} 2)",
      R"(rpc_server_request_duration_seconds_count{method="/Corvex/BuyProductList"} 4)",
      R"(rpc_server_request_duration_seconds_count{method="/Corvex/UsePersonList"} 2)",
      R"(rpc_server_info{name="corvex.rpc"} 1)",
  };
  std::string scraped;
  // All the lines must be present in one and the same scrape. That text stays in scraped, for the
  // failure message and for the pool checks after the wait.
  auto counted = [&] {
    scraped = testing::HttpGet("127.0.0.1", metrics_port, "/metrics").value_or("");
    for (const std::string& line : expected) {
      if (!HasLine(scraped, line)) return false;
    }
    return true;
  };
  EXPECT_TRUE(Eventually(counted)) << scraped;
  // The store pools are read at scrape time; the listings above opened at
  // least one MySQL connection.
  EXPECT_THAT(scraped, ContainsRegex("\nstore_mysql_connections\\{state=\"open\"\\} [1-9]"));
  EXPECT_THAT(
      scraped,
      ContainsRegex("\nstore_redis_connections\\{pool=\"newother\",state=\"idle\"\\} [0-9]"));
  EXPECT_THAT(scraped, ContainsRegex("\nstore_mongo_operations\\{state=\"running\"\\} 0"));
}

// ---- tracing

TEST_F(E2eObservabilityTest, ServerSpansReachTheCollectorByTheEndOfTheStop) {
  framework::observability::testing::Collector collector;
  E2eService service(
      {.extra = "Telemetry:\n  Endpoint: " + collector.url() + "\n  Batcher: zipkin\n"});
  ASSERT_TRUE(service.Started()) << service.child().err();
  // The call carries the caller's trace context, so the server's span should join that trace and
  // not start its own.
  ASSERT_EQ(service.client().Call("/Corvex/buyProductList", ListingOf(RandomId()), Traced()).code,
            StatusCode::OK);

  // Right after the call: the stop, not the batch interval, sends the span.
  service.child().Signal(SIGTERM);
  // The collector is read only after the process has ended, so a span still held in a batch at
  // exit would show up as missing.
  ASSERT_EQ(service.child().Wait(), 0) << service.child().err();
  std::vector<nlohmann::json> spans;
  for (const auto& post : collector.posts()) {
    EXPECT_EQ(post.path, "/api/v2/spans");
    // Each post body is a JSON array of spans, flattened here so that the count below does not
    // depend on how they were batched.
    for (const auto& span : nlohmann::json::parse(post.body)) spans.push_back(span);
  }
  // Exactly one span is expected, and the test must end here otherwise, because the lines below
  // index into the list.
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0]["traceId"], kTraceId);
  EXPECT_EQ(spans[0]["parentId"], kParentSpan);
  EXPECT_EQ(spans[0]["name"], "/Corvex/BuyProductList");
  EXPECT_EQ(spans[0]["kind"], "SERVER");
  EXPECT_EQ(spans[0]["localEndpoint"]["serviceName"], "corvex.rpc");
}

// ---- logger

TEST_F(E2eObservabilityTest, FileModeWritesJsonLinesAtTheConfiguredLevel) {
  // No Redis is started on this free port, so each credential lookup fails. StrictControl is not
  // set, and the call is let through with an error logged.
  const std::string down = "127.0.0.1:" + std::to_string(testing::FreePort());
  for (const std::string level : {"info", "error"}) {
    SCOPED_TRACE(level);
    testing::TempDir logs;
    // A failed credential lookup that lets the call pass is logged as an
    // error of that call.
    E2eService service({.extra = "Log:\n  Mode: file\n  Path: " + logs.path() +
                                 "/corvex\n  Encoding: json\n  Level: " + level +
                                 "\nAuth: true\nRedis:\n  Host: " + down + "\n  Key: e2e:apps\n"});
    ASSERT_TRUE(service.Started()) << service.child().err();
    auto metadata = Traced();
    // Both entries are needed for a lookup to happen at all: without them the call would be
    // refused before Redis was asked.
    metadata.insert({{"app", "billing"}, {"token", "any"}});
    ASSERT_EQ(service.client().Call("/Corvex/buyProductList", ListingOf(RandomId()), metadata).code,
              StatusCode::OK);
    // The process is stopped before its files are read, so they are complete and also hold what
    // was logged during the stop.
    service.child().Signal(SIGTERM);
    ASSERT_EQ(service.child().Wait(), 0) << service.child().err();

    const std::string folder = logs.path() + "/corvex/";
    for (const char* name : {"access.log", "error.log", "severe.log", "stat.log"}) {
      EXPECT_TRUE(std::filesystem::exists(folder + name)) << name;
    }
    const auto errors = JsonLines(folder + "error.log");
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0].value("level", ""), "error");
    EXPECT_THAT(errors[0].value("content", ""), HasSubstr("auth lookup failed"));
    EXPECT_EQ(errors[0].value("trace", ""), kTraceId);
    const bool signal_logged =
        AnyContent(JsonLines(folder + "access.log"), "Got signal SIGTERM, shutting down...");
    // The signal line is logged below the error level: it must be in access.log at level info and
    // absent at level error.
    EXPECT_EQ(signal_logged, level == "info");
    EXPECT_THAT(service.child().out(), Not(HasSubstr("Got signal")));
  }
}

TEST_F(E2eObservabilityTest, ALogFolderThatCannotBeMadeEndsTheStartWithStatus1) {
  testing::TempDir scratch;
  // A regular file stands where a parent folder is needed, so creating the log folder beneath it
  // fails.
  const std::string blocker = scratch.WriteFile("blocker", "a file, not a folder");
  E2eService service({.extra = "Log:\n  Mode: file\n  Path: " + blocker + "/logs\n"});
  EXPECT_EQ(service.child().Wait(), 1);
  EXPECT_THAT(service.child().err(), ContainsRegex("(^|\n)" + kDated + "[^\n]*" + blocker));
  EXPECT_THAT(service.child().out(), Not(HasSubstr("Starting rpc server")));
}

// ---- stop sequence

TEST_F(E2eObservabilityTest, SigtermLetsTheCallInFlightFinishAndEndsWithStatus0) {
  const std::string db = std::string(testing::kE2eDatabase) + "_stop";
  E2eSql sql(db);
  // A time-out of 0 switches the limit off. The call then lasts as long as the lock does and is
  // not answered early with DEADLINE_EXCEEDED.
  E2eService service({.database = db, .extra = "Timeout: 0\n"});
  ASSERT_TRUE(service.Started()) << service.child().err();
  testing::HealthWatch watch(service.target());
  // The watcher must have seen SERVING, status 1, before the stop. Otherwise the later change to
  // NOT_SERVING, status 2, would prove nothing about the stop.
  ASSERT_TRUE(watch.WaitFor(1));

  TableLock lock(db, "quorvane_wait_empower");
  PendingCall call(service.target(), "/Corvex/buyProductList", ListingOf(RandomId()));
  // A waiting session shows that the call's statement has reached the database. Without this wait,
  // the signal could arrive before the call was in progress.
  ASSERT_TRUE(Eventually([&] { return sql.SessionsWaitingForLock() >= 1; }));

  service.child().Signal(SIGTERM);
  EXPECT_TRUE(Eventually([&] {
    return service.child().out().find("Got signal SIGTERM, shutting down...") != std::string::npos;
  }));
  // A watcher that stays is told NOT_SERVING, then its stream ends; it does
  // not hold the stop.
  EXPECT_TRUE(watch.WaitFor(2)) << "health never reported NOT_SERVING";
  EXPECT_EQ(watch.WaitEnded(), StatusCode::UNAVAILABLE);
  // Released only after the watcher's stream has ended, which shows that health changes while a
  // call is still in flight. The call can then finish, and the process ends well before the forced
  // end.
  lock.Release();
  EXPECT_EQ(call.Wait().code, StatusCode::OK);
  EXPECT_EQ(service.child().Wait(), 0);
  EXPECT_THAT(service.child().out() + service.child().err(), Not(HasSubstr("Still alive")));
}

// A call still in progress is never answered by the stop itself: 5.5 s after
// the signal the process says it forces its end and the second SIGTERM ends
// it, with that signal's status.
TEST_F(E2eObservabilityTest, ACallHeldPastTheStopWindowMeetsTheForcedEnd) {
  const std::string db = std::string(testing::kE2eDatabase) + "_forced_stop";
  E2eSql sql(db);
  E2eService service({.database = db, .extra = "Timeout: 0\n"});
  ASSERT_TRUE(service.Started()) << service.child().err();

  TableLock lock(db, "quorvane_wait_empower");
  PendingCall call(service.target(), "/Corvex/buyProductList", ListingOf(RandomId()));
  ASSERT_TRUE(Eventually([&] { return sql.SessionsWaitingForLock() >= 1; }));

  // The time is taken before the signal, so the measured span cannot come out shorter than the
  // real one. The 5400 ms bound leaves 100 ms of slack under the stated 5.5 s.
  const auto signalled = std::chrono::steady_clock::now();
  service.child().Signal(SIGTERM);
  EXPECT_EQ(service.child().Wait(), 128 + SIGTERM);
  EXPECT_GE(std::chrono::steady_clock::now() - signalled, std::chrono::milliseconds(5400));
  // The lock is still held here, so the call cannot have succeeded: it ended because the process
  // died under it.
  EXPECT_NE(call.Wait().code, StatusCode::OK);
  lock.Release();
  const std::string output = service.child().out() + service.child().err();
  EXPECT_THAT(output, HasSubstr("Still alive after 5.5s, going to force kill the process..."));
  // This text would mean that the stop had cancelled the running operation instead of leaving it
  // alone until the end.
  EXPECT_THAT(output, Not(HasSubstr("context canceled")));
}

// A call the time-out answered while its operation runs on: the stop waits
// for the operation until 5.2 s, says it leaves it behind, and ends with 0
// before the forced end.
TEST_F(E2eObservabilityTest, AnOperationLeftBehindStillEndsTheStopWithStatus0) {
  const std::string db = std::string(testing::kE2eDatabase) + "_left_behind";
  E2eSql sql(db);
  E2eService service({.database = db, .extra = "Timeout: 300\n"});
  ASSERT_TRUE(service.Started()) << service.child().err();

  TableLock lock(db, "quorvane_wait_empower");
  PendingCall call(service.target(), "/Corvex/buyProductList", ListingOf(RandomId()));
  ASSERT_TRUE(Eventually([&] { return sql.SessionsWaitingForLock() >= 1; }));
  // The caller already has its answer after 300 ms, but the statement still waits for the lock, so
  // only the operation is left for the stop to wait for.
  EXPECT_EQ(call.Wait().code, StatusCode::DEADLINE_EXCEEDED);

  service.child().Signal(SIGTERM);
  EXPECT_EQ(service.child().Wait(), 0);
  // Released after the exit, so the operation cannot have finished during the stop. The count of 1
  // in the message below relies on that.
  lock.Release();
  const std::string output = service.child().out() + service.child().err();
  EXPECT_THAT(output, HasSubstr("stop: 1 operations still running after 5.2s, left behind"));
  EXPECT_THAT(output, Not(HasSubstr("Still alive")));
}

// Operations that the stop left behind wake while the process ends: nothing
// they touch may be gone under them. Five services at a time, whose calls
// the time-out answered, released the moment a stop leaves them behind, ten
// times; the sanitizer build reports any
// use after free as an error and a non-zero status.
TEST_F(E2eObservabilityTest, OperationsReleasedAtTheEndOfTheStopNeverCrashTheExit) {
  constexpr int kRounds = 10;
  constexpr int kServices = 5;
  // The services share one database, so a single table lock holds the operations of all five and a
  // single release wakes them together.
  const std::string db = std::string(testing::kE2eDatabase) + "_exit_race";
  E2eSql sql(db);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<E2eService>> services;
    for (int i = 0; i < kServices; ++i) {
      services.push_back(std::make_unique<E2eService>(
          E2eServiceOptions{.database = db, .extra = "Timeout: 300\n"}));
    }
    for (auto& service : services) ASSERT_TRUE(service->Started()) << service->child().err();

    TableLock lock(db, "quorvane_wait_empower");
    std::vector<std::unique_ptr<PendingCall>> calls;
    for (auto& service : services) {
      calls.push_back(std::make_unique<PendingCall>(service->target(), "/Corvex/buyProductList",
                                                    ListingOf(RandomId())));
    }
    // Waits until each of the five calls has a statement on the lock. With fewer, some service
    // would have no operation to leave behind.
    ASSERT_TRUE(Eventually([&] { return sql.SessionsWaitingForLock() >= kServices; }));
    // The time-out answered the calls; their operations wait on the lock.
    for (auto& call : calls) EXPECT_EQ(call->Wait().code, StatusCode::DEADLINE_EXCEEDED);

    // All are signalled before any is waited for, so their stops overlap and the release below
    // meets processes at slightly different points of their exit.
    for (auto& service : services) service->child().Signal(SIGTERM);
    // Released the moment the first stop has left its operation behind, while
    // the processes end.
    ASSERT_TRUE(Eventually(
        [&] {
          for (auto& service : services) {
            // One service reporting it is enough. Waiting for all five could let the first ones
            // finish exiting before the lock is released, and they would miss the moment under
            // test.
            if ((service->child().out() + service->child().err()).find("left behind") !=
                std::string::npos) {
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(10)));
    // The statements wake now, while the processes are tearing down, so an operation may complete
    // at any point of the exit.
    lock.Release();
    for (auto& service : services) {
      // Status 0 rules out a crash and a death by signal. The output checks below also catch a
      // sanitizer report that left the status unchanged.
      EXPECT_EQ(service->child().Wait(), 0);
      const std::string output = service->child().out() + service->child().err();
      EXPECT_THAT(output, Not(HasSubstr("Sanitizer")));
      EXPECT_THAT(output, Not(HasSubstr("runtime error")));
      EXPECT_THAT(output, Not(HasSubstr("Still alive")));
    }
  }
}

}  // namespace
}  // namespace corvex
