// Test support for the entitlement operations against the real test stores
// (scripts/stores.sh, CORVEX_TEST_* variables).
//
// ServiceStoreTest opens the process-wide handles once per test process on
// the database corvex_service_test (made and given the schema on first use),
// the document database "lumo" and the cache pool "newother"; a test skips
// when the variables are not set. Tests isolate themselves by making their own
// enterprises, products, orders and random member ids, so that test processes
// may run side by side.
//
// The admin clients below talk to the stores directly (not through the code
// under test), to arrange data and to read back exactly what was stored. Each
// belongs to one thread.
#pragma once

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/common/testing/log_capture.h"
#include "lib/common/testing/unused_port.h"

namespace corvex::testing {

using common::testing::LogCapture;
using common::testing::UnusedPort;

inline constexpr std::string_view kServiceTestDatabase = "corvex_service_test";

// The CORVEX_TEST_* value, or empty.
std::string TestEnv(const char* name);

// A random 24-hexadecimal-digit member id and a random enterprise id.
std::string NewUserId();
int64_t NewEntId();

// SQL on corvex_service_test through its own connection. Values are test
// literals; Text() quotes one for a statement.
class SqlAdmin {
 public:
  SqlAdmin();
  ~SqlAdmin();
  SqlAdmin(const SqlAdmin&) = delete;
  SqlAdmin& operator=(const SqlAdmin&) = delete;

  // Runs one statement (or several, separated by ";"); returns the last
  // insert id. A failure fails the test.
  int64_t Exec(const std::string& sql);
  // Rows as texts; NULL as nothing.
  std::vector<std::vector<std::optional<std::string>>> Query(const std::string& sql);
  // A single value (first column of the first row).
  std::optional<std::string> Value(const std::string& sql);
  // 'text' with the server's escaping, or NULL.
  std::string Text(const std::optional<std::string>& text);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One stored value read straight from the document store.
struct StoredField {
  bool present = false;
  bson_type_t type = BSON_TYPE_EOD;
  // The value as canonical extended JSON inside {"v": ...}, which shows the
  // BSON kind, e.g. { "v" : { "$numberInt" : "2" } }.
  std::string json;
};

// The collection "user" of the database "lumo".
class MongoAdmin {
 public:
  MongoAdmin();
  ~MongoAdmin();
  MongoAdmin(const MongoAdmin&) = delete;
  MongoAdmin& operator=(const MongoAdmin&) = delete;

  // Inserts the member document given as extended JSON (without _id).
  void PutMember(const std::string& user_id, const std::string& json);
  // The field at a dotted path of the member's document.
  StoredField Field(const std::string& user_id, const std::string& path);
  // The member's whole document as canonical extended JSON; empty when none.
  std::string Document(const std::string& user_id);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Every command the cache server runs, from construction on (MONITOR).
class RedisMonitor {
 public:
  RedisMonitor();
  ~RedisMonitor();
  RedisMonitor(const RedisMonitor&) = delete;
  RedisMonitor& operator=(const RedisMonitor&) = delete;

  // The commands run since the last call, each as its argument list, in the
  // order the server ran them. Synchronised by a marker command, not by time.
  std::vector<std::vector<std::string>> Collect();
  // Collect(), keeping the commands with an argument containing `needle`.
  std::vector<std::vector<std::string>> CollectMentioning(std::string_view needle);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A plain connection to the cache server.
class RedisAdmin {
 public:
  RedisAdmin();
  ~RedisAdmin();
  RedisAdmin(const RedisAdmin&) = delete;
  RedisAdmin& operator=(const RedisAdmin&) = delete;

  void Set(const std::string& key, const std::string& value);
  bool Exists(const std::string& key);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Points the cache pool "newother" at addr (host:port); the real server by
// default.
void UseCacheServer(const std::string& addr);
std::string RealCacheServer();

// Waits for the grants' follow-up work; fails the test after 30 seconds.
void WaitForFollowUps();

// One purchased product of a fresh enterprise with its order.
struct Product {
  int64_t ent_id = 0;
  int64_t wait_empower_id = 0;
  int64_t order_id = 0;
  std::string user_id;  // the order's member
};

struct OrderSetup {
  std::string product_type = {};
  std::optional<std::string> filter = {};
  std::optional<std::string> start = {};    // vip_starttime
  std::optional<std::string> end = {};      // vip_endtime
  std::optional<std::string> user_id = {};  // random when not given
  bool link_order = true;                   // write the quorvane_order row
  bool write_order = true;                  // write the dataexport_order row
};

// Makes the product, its order and the link between them.
Product MakeProduct(SqlAdmin& sql, const OrderSetup& setup);

// The membership service catalogue the tests rely on: 11 (5 a month, 60 a
// year), 15 (2 and 10, parent 0), 17 (7), 18 (9), 30 (5), 101 and 102 (3 and
// 4, under 11), 40 (6, under 11 but not in use) and 50 (counts not numbers).
// Written only when it differs, since test processes share it.
void EnsureServiceCatalogue(SqlAdmin& sql);

// Local time text of now + offset.
std::string LocalTimeText(std::chrono::seconds offset);

// Base of tests that use the stores: opens the handles once per process and
// skips the test when the stores are not configured.
class ServiceStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;
};

}  // namespace corvex::testing
