/*
 * Prepares the MySQL, MongoDB and Redis test stores and gives tests direct clients to fill and
 * inspect them. The suite set-up creates the database, loads the schema and opens the process-wide
 * handles; it has to run before a SqlAdmin is made, because that connects to the database by name.
 * Insert ids returned by Exec tie together the product, order and link rows of MakeProduct. Store
 * errors are recorded as test failures, not thrown, so a helper may still return an empty result
 * after one.
 */
#include "tests/support/service_fixture.h"

#include <hiredis/hiredis.h>
#include <mongoc/mongoc.h>
#include <mysql.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>

#include "entity/stores.h"
#include "lib/common/testing/object_id.h"
#include "lib/common/testing/stores_required.h"
#include "lib/redis/redis_pool.h"
#include "service/background_tasks.h"
#include "tests/support/mysql_admin.h"

namespace corvex::testing {
namespace {

std::mt19937_64& Random() {
  // One engine per thread needs no lock, and seeding from random_device gives parallel test
  // processes different ids.
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine;
}

// All three addresses must be set; a partly configured environment counts as not configured.
bool StoresConfigured() {
  return !TestEnv("CORVEX_TEST_MYSQL_ADDR").empty() && !TestEnv("CORVEX_TEST_MONGO_ADDR").empty() &&
         !TestEnv("CORVEX_TEST_REDIS_ADDR").empty();
}

// Made once per process: the database with the schema, and the handles.
bool OpenStoresOnce() {
  // The static's initializer runs once, and other threads arriving meanwhile wait for it. A schema
  // failure is recorded but does not stop the handles from being opened, and it is not tried
  // again.
  static const bool opened = [] {
    {
      MYSQL* admin = ConnectTestMysql(nullptr);
      std::string error;
      const std::string db(kServiceTestDatabase);
      // The connection was opened with no database chosen, so CREATE and USE have to precede the
      // schema text in the same run.
      if (!RunAllStatements(
              admin,
              "CREATE DATABASE IF NOT EXISTS " + db + " CHARACTER SET utf8mb4; USE " + db + ";\n" +
                  ReadTextFile(std::string(CORVEX_SOURCE_DIR) + "/scripts/sql/schema.sql"),
              &error)) {
        ADD_FAILURE() << "schema: " << error;
      }
      mysql_close(admin);
    }
    entity::InitMysql(entity::MysqlRecord{
        .Address = TestEnv("CORVEX_TEST_MYSQL_ADDR"),
        .UserName = TestEnv("CORVEX_TEST_MYSQL_USER"),
        .PassWord = TestEnv("CORVEX_TEST_MYSQL_PASS"),
        .DBName = std::string(kServiceTestDatabase),
        .MaxOpenConns = 8,
        .MaxIdleConns = 4,
    });
    // MongoAdmin reads the same database name directly; the two must stay equal or tests would
    // look at other data than the service writes.
    entity::InitMongo(TestEnv("CORVEX_TEST_MONGO_ADDR"), "lumo", 8);
    UseCacheServer(RealCacheServer());
    return true;
  }();
  return opened;
}

// The quoted arguments of one MONITOR line:
// 1700000000.123456 [0 127.0.0.1:5555] "DEL" "key"
std::vector<std::string> MonitorArgs(std::string_view line) {
  std::vector<std::string> args;
  // Skips the timestamp and the bracketed client part. A line without a bracket yields no
  // arguments.
  size_t i = line.find(']');
  if (i == std::string_view::npos) return args;
  while ((i = line.find('"', i)) != std::string_view::npos) {
    std::string arg;
    // Starts behind the opening quote and stops on the closing one. The increment after push_back
    // steps over that closing quote, so the next search finds an opening quote again.
    for (++i; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        const char next = line[++i];
        // A byte written as \xe4 becomes the single byte 228. Here i stands on the x; adding 2
        // leaves it on the last hex digit, and the loop's own increment moves on.
        if (next == 'x' && i + 2 < line.size()) {
          arg.push_back(
              static_cast<char>(std::stoi(std::string(line.substr(i + 1, 2)), nullptr, 16)));
          i += 2;
        } else if (next == 'n') {
          arg.push_back('\n');
        } else if (next == 'r') {
          arg.push_back('\r');
        } else if (next == 't') {
          arg.push_back('\t');
        } else {
          // An escaped quote or backslash stands for itself, and the quote does not end the
          // argument.
          arg.push_back(next);
        }
      } else {
        arg.push_back(line[i]);
      }
    }
    args.push_back(std::move(arg));
    ++i;
  }
  return args;
}

redisContext* ConnectRedis() {
  const auto [host, port] = SplitHostPort(TestEnv("CORVEX_TEST_REDIS_ADDR"));
  const timeval timeout{10, 0};
  redisContext* context = redisConnectWithTimeout(host.c_str(), static_cast<int>(port), timeout);
  if (context == nullptr || context->err != 0) {
    ADD_FAILURE() << "redis connect: " << (context ? context->errstr : "no context");
  } else {
    // The connect timeout covers only connecting. This one bounds later reads and writes, so
    // waiting on a silent monitor stream fails after ten seconds instead of hanging.
    redisSetTimeout(context, timeout);
  }
  return context;
}

struct ReplyDeleter {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

// Passes pointers with explicit lengths, so arguments may hold spaces or zero bytes. The result is
// null when the connection fails, which callers check before reading the type.
Reply Command(redisContext* context, const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  for (const std::string& arg : args) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  return Reply(static_cast<redisReply*>(
      redisCommandArgv(context, static_cast<int>(argv.size()), argv.data(), lengths.data())));
}

}  // namespace

std::string TestEnv(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string NewUserId() { return common::testing::NewObjectId().Hex(); }

// Ranges from 1'000'000'000 to 1'000'999'999'999. Uniqueness rests on chance alone; nothing checks
// for an id already in use.
int64_t NewEntId() { return 1'000'000'000 + static_cast<int64_t>(Random()() % 1'000'000'000'000); }

// ---- SqlAdmin

struct SqlAdmin::Impl {
  MYSQL* handle = nullptr;
};

SqlAdmin::SqlAdmin() : impl_(std::make_unique<Impl>()) {
  impl_->handle = ConnectTestMysql(std::string(kServiceTestDatabase).c_str());
}

SqlAdmin::~SqlAdmin() { mysql_close(impl_->handle); }

int64_t SqlAdmin::Exec(const std::string& sql) {
  std::string error;
  if (!RunAllStatements(impl_->handle, sql, &error)) ADD_FAILURE() << sql << ": " << error;
  // Read after all results are drained, so it belongs to the last statement; it is 0 when that
  // statement generated no id.
  return static_cast<int64_t>(mysql_insert_id(impl_->handle));
}

// Takes a single statement: only the first result is fetched, and a further one would block the
// connection's next command. A failure gives no rows.
std::vector<std::vector<std::optional<std::string>>> SqlAdmin::Query(const std::string& sql) {
  std::vector<std::vector<std::optional<std::string>>> rows;
  if (mysql_real_query(impl_->handle, sql.data(), sql.size()) != 0) {
    ADD_FAILURE() << sql << ": " << mysql_error(impl_->handle);
    return rows;
  }
  MYSQL_RES* result = mysql_store_result(impl_->handle);
  // A statement that returns no result set, such as an UPDATE, ends here with no rows.
  if (result == nullptr) return rows;
  const unsigned columns = mysql_num_fields(result);
  while (MYSQL_ROW row = mysql_fetch_row(result)) {
    // The lengths keep values with embedded zero bytes whole; they are valid only for the row just
    // fetched.
    const unsigned long* lengths = mysql_fetch_lengths(result);
    std::vector<std::optional<std::string>> values;
    for (unsigned i = 0; i < columns; ++i) {
      if (row[i] == nullptr) {
        values.emplace_back();
      } else {
        values.emplace_back(std::string(row[i], lengths[i]));
      }
    }
    rows.push_back(std::move(values));
  }
  mysql_free_result(result);
  return rows;
}

// Nothing is returned both for no row and for a NULL value; use Query where the difference
// matters.
std::optional<std::string> SqlAdmin::Value(const std::string& sql) {
  const auto rows = Query(sql);
  if (rows.empty() || rows[0].empty()) return std::nullopt;
  return rows[0][0];
}

std::string SqlAdmin::Text(const std::optional<std::string>& text) {
  if (!text) return "NULL";
  // Escaping can double every byte and adds a terminating zero. For a'b the buffer has 3 * 2 + 1 =
  // 7 bytes, the escaped text takes 4, and resize cuts the rest.
  std::string escaped(text->size() * 2 + 1, '\0');
  escaped.resize(
      mysql_real_escape_string(impl_->handle, escaped.data(), text->data(), text->size()));
  return "'" + escaped + "'";
}

// ---- MongoAdmin

struct MongoAdmin::Impl {
  mongoc_client_t* client = nullptr;
  mongoc_collection_t* users = nullptr;

  // The member's document, or nothing.
  bson_t* Find(const std::string& user_id) {
    bson_oid_t oid;
    // Expects 24 hexadecimal digits, the form NewUserId makes.
    bson_oid_init_from_string(&oid, user_id.c_str());
    bson_t* filter = BCON_NEW("_id", BCON_OID(&oid));
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(users, filter, nullptr, nullptr);
    const bson_t* found = nullptr;
    bson_t* copy = nullptr;
    // The found document belongs to the cursor and goes away with it, hence the copy. The caller
    // must destroy that copy.
    if (mongoc_cursor_next(cursor, &found)) copy = bson_copy(found);
    bson_error_t error;
    // The cursor yields nothing both when no document matches and when the query failed, so the
    // error is asked for separately.
    if (mongoc_cursor_error(cursor, &error)) ADD_FAILURE() << "mongo find: " << error.message;
    mongoc_cursor_destroy(cursor);
    bson_destroy(filter);
    return copy;
  }
};

MongoAdmin::MongoAdmin() : impl_(std::make_unique<Impl>()) {
  // The driver must be initialized before its first client; repeating the call for a later
  // MongoAdmin does nothing.
  mongoc_init();
  const std::string uri =
      "mongodb://" + TestEnv("CORVEX_TEST_MONGO_ADDR") + "/?serverSelectionTimeoutMS=10000";
  impl_->client = mongoc_client_new(uri.c_str());
  impl_->users = mongoc_client_get_collection(impl_->client, "lumo", "user");
}

MongoAdmin::~MongoAdmin() {
  // The collection handle uses the client, so it has to go first.
  mongoc_collection_destroy(impl_->users);
  mongoc_client_destroy(impl_->client);
}

void MongoAdmin::PutMember(const std::string& user_id, const std::string& json) {
  bson_error_t error;
  bson_t* document = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                                        static_cast<ssize_t>(json.size()), &error);
  // Returns from PutMember at once when the JSON does not parse. The calling test goes on unless
  // it checks for fatal failures.
  ASSERT_NE(document, nullptr) << json << ": " << error.message;
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, user_id.c_str());
  bson_t* with_id = BCON_NEW("_id", BCON_OID(&oid));
  // Appends the given fields behind _id. bson_concat does not merge equal keys, so an _id in the
  // JSON would appear twice.
  bson_concat(with_id, document);
  if (!mongoc_collection_insert_one(impl_->users, with_id, nullptr, nullptr, &error)) {
    ADD_FAILURE() << "mongo insert: " << error.message;
  }
  bson_destroy(with_id);
  bson_destroy(document);
}

// A missing member and a missing path give the same result, present == false; a stored null counts
// as present.
StoredField MongoAdmin::Field(const std::string& user_id, const std::string& path) {
  StoredField field;
  bson_t* document = impl_->Find(user_id);
  if (document == nullptr) return field;
  bson_iter_t iter;
  bson_iter_t found;
  if (bson_iter_init(&iter, document) && bson_iter_find_descendant(&iter, path.c_str(), &found)) {
    field.present = true;
    field.type = bson_iter_type(&found);
    // Only whole documents can be turned into JSON, so the value is put under the key "v" first.
    bson_t wrapper = BSON_INITIALIZER;
    bson_append_value(&wrapper, "v", 1, bson_iter_value(&found));
    char* json = bson_as_canonical_extended_json(&wrapper, nullptr);
    field.json = json;
    bson_free(json);
    bson_destroy(&wrapper);
  }
  bson_destroy(document);
  return field;
}

std::string MongoAdmin::Document(const std::string& user_id) {
  bson_t* document = impl_->Find(user_id);
  if (document == nullptr) return "";
  char* json = bson_as_canonical_extended_json(document, nullptr);
  std::string text = json;
  bson_free(json);
  bson_destroy(document);
  return text;
}

// ---- RedisMonitor

struct RedisMonitor::Impl {
  // After MONITOR this connection carries the command stream, so markers need a connection of
  // their own.
  redisContext* monitor = nullptr;
  redisContext* marker = nullptr;
  uint64_t next_marker = 0;
};

RedisMonitor::RedisMonitor() : impl_(std::make_unique<Impl>()) {
  impl_->monitor = ConnectRedis();
  impl_->marker = ConnectRedis();
  // Waiting for the status reply here takes it off the stream and makes sure the server is already
  // reporting when the constructor returns.
  Reply ok = Command(impl_->monitor, {"MONITOR"});
  EXPECT_TRUE(ok && ok->type == REDIS_REPLY_STATUS) << "MONITOR refused";
}

RedisMonitor::~RedisMonitor() {
  if (impl_->monitor) redisFree(impl_->monitor);
  if (impl_->marker) redisFree(impl_->marker);
}

std::vector<std::vector<std::string>> RedisMonitor::Collect() {
  // The server feeds monitors in execution order, so every command that ran
  // before the marker comes before it.
  const std::string marker =
      "corvex-service-monitor-marker-" + NewUserId() + "-" + std::to_string(impl_->next_marker++);
  Reply echoed = Command(impl_->marker, {"ECHO", marker});
  EXPECT_TRUE(echoed) << "ECHO failed";
  std::vector<std::vector<std::string>> commands;
  while (true) {
    void* raw = nullptr;
    // Also reached when no command arrives within the timeout. The commands read so far are still
    // returned.
    if (redisGetReply(impl_->monitor, &raw) != REDIS_OK || raw == nullptr) {
      ADD_FAILURE() << "monitor stream ended: " << impl_->monitor->errstr;
      return commands;
    }
    Reply line(static_cast<redisReply*>(raw));
    std::vector<std::string> args = MonitorArgs(std::string_view(line->str, line->len));
    // The marker itself is left out. Whatever ran after it stays unread and belongs to the next
    // call.
    if (args.size() == 2 && args[0] == "ECHO" && args[1] == marker) return commands;
    commands.push_back(std::move(args));
  }
}

// Reads through Collect, so commands that do not match are consumed too and cannot be had from a
// later call.
std::vector<std::vector<std::string>> RedisMonitor::CollectMentioning(std::string_view needle) {
  std::vector<std::vector<std::string>> kept;
  for (auto& command : Collect()) {
    for (const std::string& arg : command) {
      if (arg.find(needle) != std::string::npos) {
        kept.push_back(std::move(command));
        // The command has just been moved away, so its arguments must not be looked at any
        // further.
        break;
      }
    }
  }
  return kept;
}

// ---- RedisAdmin

struct RedisAdmin::Impl {
  redisContext* context = nullptr;
};

RedisAdmin::RedisAdmin() : impl_(std::make_unique<Impl>()) { impl_->context = ConnectRedis(); }

RedisAdmin::~RedisAdmin() {
  if (impl_->context) redisFree(impl_->context);
}

void RedisAdmin::Set(const std::string& key, const std::string& value) {
  // The key expires after ten minutes, so tests leave nothing lasting on the server.
  Reply reply = Command(impl_->context, {"SET", key, value, "EX", "600"});
  EXPECT_TRUE(reply && reply->type == REDIS_REPLY_STATUS) << "SET " << key;
}

bool RedisAdmin::Exists(const std::string& key) {
  Reply reply = Command(impl_->context, {"EXISTS", key});
  EXPECT_TRUE(reply && reply->type == REDIS_REPLY_INTEGER) << "EXISTS " << key;
  // EXPECT_TRUE lets the function go on after a failure, so a null reply has to be ruled out again
  // before it is read.
  return reply && reply->type == REDIS_REPLY_INTEGER && reply->integer == 1;
}

// ---- Stores and data

void UseCacheServer(const std::string& addr) {
  redis::InitRedisBySize("newother=" + addr, 100, 30, 300);
}

std::string RealCacheServer() { return TestEnv("CORVEX_TEST_REDIS_ADDR"); }

void WaitForFollowUps() {
  ASSERT_TRUE(
      service::WaitForBackgroundTasks(std::chrono::steady_clock::now() + std::chrono::seconds(30)))
      << "grant follow-ups still running after 30 s";
}

// Inserts the product first, then the order, then the link, because the link row needs both ids.
// With write_order false and link_order true, the link points to an order that does not exist.
Product MakeProduct(SqlAdmin& sql, const OrderSetup& setup) {
  Product product;
  product.ent_id = NewEntId();
  product.user_id = setup.user_id.value_or(NewUserId());
  product.wait_empower_id = sql.Exec(
      "INSERT INTO quorvane_wait_empower (ent_id, product_type, use_count, empower_count, "
      "province_count, end_time, create_time) VALUES (" +
      std::to_string(product.ent_id) + ", " + sql.Text(setup.product_type) +
      ", 0, 5, 1, '2030-12-31 23:59:59', NOW())");
  if (setup.write_order) {
    product.order_id = sql.Exec(
        "INSERT INTO dataexport_order (product_type, user_id, filter, vip_starttime, vip_endtime) "
        "VALUES (" +
        sql.Text(setup.product_type) + ", " + sql.Text(product.user_id) + ", " +
        sql.Text(setup.filter) + ", " + sql.Text(setup.start) + ", " + sql.Text(setup.end) + ")");
  } else {
    // An order id that no order has.
    product.order_id = 9'000'000'000'000 + static_cast<int64_t>(Random()() % 1'000'000'000);
  }
  if (setup.link_order) {
    sql.Exec("INSERT INTO quorvane_order (wait_empower_id, order_id) VALUES (" +
             std::to_string(product.wait_empower_id) + ", " + std::to_string(product.order_id) +
             ")");
  }
  return product;
}

// Compares the stored rows with one text and writes only on a difference. Each row reads
// id:parent:status:month:year, so 17:N:0:7:70 is service 17 without a parent, status 0, 7 a month
// and 70 a year. Names are not compared. Changing the catalogue means changing both this text and
// the INSERT below.
void EnsureServiceCatalogue(SqlAdmin& sql) {
  const std::string wanted =
      "11:N:0:5:60,15:0:0:2:10,17:N:0:7:70,18:N:0:9:90,30:N:0:5:50,40:11:1:6:6,50:N:0:abc:N,"
      "101:11:0:3:36,102:11:0:4:48";
  // CONCAT_WS drops NULLs, which would shift the later parts, so IFNULL puts N in their place.
  // ORDER BY makes the text independent of the order the rows are read in.
  const std::optional<std::string> stored = sql.Value(
      "SELECT GROUP_CONCAT(CONCAT_WS(':', id, IFNULL(i_pid, 'N'), i_status, s_count_month, "
      "IFNULL(s_count_year, 'N')) ORDER BY id) FROM bigmember_service WHERE id IN "
      "(11, 15, 17, 18, 30, 40, 50, 101, 102)");
  // With none of these rows present the query gives NULL, which is unequal to the text and leads
  // to the write.
  if (stored == wanted) return;
  // Existing rows are updated in place, so two processes that both see a difference end with the
  // same values. Rows with other ids stay untouched.
  sql.Exec(
      "INSERT INTO bigmember_service (id, s_name, i_pid, i_status, s_count_month, s_count_year) "
      "VALUES (11, '数据导出', NULL, 0, '5', '60'), (15, '标讯查看', 0, 0, '2', '10'), "
      "(17, '附件下载', NULL, 0, '7', '70'), (18, '企业画像', NULL, 0, '9', '90'), "
      "(30, '专属客服', NULL, 0, '5', '50'), (101, '导出-招标', 11, 0, '3', '36'), "
      "(102, '导出-中标', 11, 0, '4', '48'), (40, '停用子服务', 11, 1, '6', '6'), "
      "(50, '未定价', NULL, 0, 'abc', NULL) "
      "ON DUPLICATE KEY UPDATE s_name = VALUES(s_name), i_pid = VALUES(i_pid), "
      "i_status = VALUES(i_status), s_count_month = VALUES(s_count_month), "
      "s_count_year = VALUES(s_count_year)");
}

// A negative offset gives a past time: at 12:00:00, -3600 seconds gives 11:00:00. The zone is that
// of the test process. The text takes 19 characters and its terminator, well within the buffer.
std::string LocalTimeText(std::chrono::seconds offset) {
  const time_t when = std::time(nullptr) + offset.count();
  tm local{};
  localtime_r(&when, &local);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// gtest runs this before the suite's first test. Later suites in the same process call it again,
// and OpenStoresOnce then does nothing.
void ServiceStoreTest::SetUpTestSuite() {
  if (StoresConfigured()) OpenStoresOnce();
}

void ServiceStoreTest::SetUp() {
  if (!StoresConfigured()) CORVEX_SKIP_WITHOUT_STORES("CORVEX_TEST_* store variables are not set");
}

}  // namespace corvex::testing
