/*
 * Gives end-to-end tests direct access to MySQL, Redis, etcd and plain HTTP, with addresses taken
 * from environment variables. An E2eSql makes sure its database has the schema before it connects,
 * and TableLock holds a lock for as long as it keeps such a session. Redis commands and HTTP
 * requests open a new connection for each call, so those helpers share no connection state. Store
 * errors are mostly recorded as test failures while the helper returns an empty or default value,
 * so a test runs on after one.
 */
#include "tests/support/e2e_stores.h"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <httplib.h>
#include <mysql.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/mysql_admin.h"

namespace corvex::testing {
namespace {

// One engine per thread, seeded on first use, so the random helpers need no lock.
std::mt19937_64& Random() {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine;
}

// Each database gets the schema once per test process.
void EnsureDatabase(const std::string& database) {
  static std::mutex mu;
  static std::set<std::string> made;
  // Held while the schema is loaded, so a second thread asking for the same database returns after
  // the tables exist and not halfway through.
  std::lock_guard<std::mutex> lock(mu);
  if (made.count(database) != 0) return;
  // Connects without naming a database, since it may not exist before the CREATE; the USE then
  // directs the schema's statements to it.
  MYSQL* admin = ConnectTestMysql(nullptr);
  std::string error;
  if (!RunAllStatements(
          admin,
          "CREATE DATABASE IF NOT EXISTS " + database + " CHARACTER SET utf8mb4; USE " + database +
              ";\n" + ReadTextFile(std::string(CORVEX_SOURCE_DIR) + "/scripts/sql/schema.sql"),
          &error)) {
    ADD_FAILURE() << "schema of " << database << ": " << error;
  }
  mysql_close(admin);
  // Recorded after a failure as well, so a broken schema is tried and reported once per process.
  made.insert(database);
}

struct RedisDeleter {
  void operator()(redisContext* context) const { redisFree(context); }
};
struct ReplyDeleter {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};

// `args` holds the command name and its arguments and must not be empty. They are passed with
// their lengths, so spaces and zero bytes in a value need no quoting.
void RedisCommand(const std::vector<std::string>& args) {
  const auto [host, port] = SplitHostPort(E2eEnv("CORVEX_TEST_REDIS_ADDR"));
  const timeval timeout{10, 0};
  std::unique_ptr<redisContext, RedisDeleter> context(
      redisConnectWithTimeout(host.c_str(), port, timeout));
  // hiredis reports a failed connect through err on a context that still has to be freed; a null
  // context means it could not be allocated.
  if (!context || context->err != 0) {
    ADD_FAILURE() << "redis connect: " << (context ? context->errstr : "no context");
    return;
  }
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  for (const std::string& arg : args) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  std::unique_ptr<redisReply, ReplyDeleter> reply(static_cast<redisReply*>(
      redisCommandArgv(context.get(), static_cast<int>(argv.size()), argv.data(), lengths.data())));
  // A null reply is a connection error, with its text in the context; an error reply comes from
  // the server and carries its own text.
  if (!reply || reply->type == REDIS_REPLY_ERROR) {
    ADD_FAILURE() << "redis " << args[0] << ": " << (reply ? reply->str : context->errstr);
  }
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64(const std::string& bytes) {
  std::string out;
  size_t i = 0;
  // Three bytes become four characters of 6 bits: "Man" is 0x4D616E, which splits into 19, 22, 5,
  // 46 and gives "TWFu". Writing the test as i + 2 < size avoids the unsigned wrap that size - 2
  // would have on short input.
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t n = (static_cast<uint8_t>(bytes[i]) << 16) |
                       (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kBase64[(n >> shift) & 63];
  }
  // One or two bytes left over are filled up with zero bits, and '=' pads the output to four
  // characters: "M" gives "TQ==" and "Ma" gives "TWE=".
  if (i + 1 == bytes.size()) {
    const uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    out += kBase64[(n >> 18) & 63];
    out += kBase64[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const uint32_t n =
        (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8);
    out += kBase64[(n >> 18) & 63];
    out += kBase64[(n >> 12) & 63];
    out += kBase64[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// `count` is the number of bits read but not yet written out. For "TWFu" it goes 6, then 12
// (writes 'M', leaves 4), 10 (writes 'a', leaves 2) and 8 (writes 'n', leaves 0). Decoding stops
// at padding or at the first character outside the alphabet.
std::string Unbase64(const std::string& text) {
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const char* at = std::strchr(kBase64, c);
    // strchr also finds the terminating zero of kBase64, so a zero byte has to be ruled out
    // separately.
    if (c == '=' || c == '\0' || at == nullptr) break;
    bits = (bits << 6) | static_cast<uint32_t>(at - kBase64);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

// POSTs a JSON body to etcd's HTTP gateway; the parsed answer, or null.
nlohmann::json EtcdPost(const std::string& path, const nlohmann::json& body) {
  const auto [host, port] = SplitHostPort(E2eEnv("CORVEX_TEST_ETCD_ADDR"));
  httplib::Client client(host, port);
  client.set_read_timeout(10, 0);
  const auto answer = client.Post(path, body.dump(), "application/json");
  if (!answer || answer->status != 200) {
    ADD_FAILURE() << "etcd " << path << ": "
                  << (answer ? std::to_string(answer->status) + " " + answer->body
                             : httplib::to_string(answer.error()));
    return nullptr;
  }
  // A body that is not JSON gives a discarded value instead of an exception; the is_object checks
  // in the callers treat it like null.
  return nlohmann::json::parse(answer->body, nullptr, /*allow_exceptions=*/false);
}

// The gateway writes 64-bit integers as JSON strings.
int64_t Int64Of(const nlohmann::json& value, int64_t absent) {
  if (value.is_string()) return std::stoll(value.get<std::string>());
  if (value.is_number_integer()) return value.get<int64_t>();
  return absent;
}

}  // namespace

// Checks the addresses alone; user name and password may be empty. A variable set to an empty
// string counts as missing.
bool E2eStoresConfigured() {
  for (const char* name : {"CORVEX_TEST_MYSQL_ADDR", "CORVEX_TEST_MONGO_ADDR",
                           "CORVEX_TEST_REDIS_ADDR", "CORVEX_TEST_ETCD_ADDR"}) {
    if (E2eEnv(name).empty()) return false;
  }
  return true;
}

std::string E2eEnv(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The range is 2,000,000,000 to 1,001,999,999,999, so the id needs a 64-bit column or field.
int64_t RandomId() { return 2'000'000'000 + static_cast<int64_t>(Random()() % 1'000'000'000'000); }

std::string RandomName() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string name(8, 'a');
  // The -1 leaves out the string's terminating zero, so the index runs from 0 to 35.
  for (char& c : name) c = kChars[Random()() % (sizeof kChars - 1)];
  return name;
}

// The condition is tested before the clock, so it runs at least once even with a zero limit, and
// once more after the last sleep. A slow `done` can make the call last longer than `limit`.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// ---- E2eSql

struct E2eSql::Handle {
  MYSQL* mysql = nullptr;
  ~Handle() {
    if (mysql != nullptr) mysql_close(mysql);
  }
};

E2eSql::E2eSql(std::string database)
    : database_(std::move(database)), handle_(std::make_unique<Handle>()) {
  EnsureDatabase(database_);
  handle_->mysql = ConnectTestMysql(database_.c_str());
}

// Defined here because destroying the unique_ptr needs the complete Handle, which the header only
// declares.
E2eSql::~E2eSql() = default;

int64_t E2eSql::Exec(const std::string& sql) {
  std::string error;
  if (!RunAllStatements(handle_->mysql, sql, &error)) ADD_FAILURE() << sql << ": " << error;
  return static_cast<int64_t>(mysql_insert_id(handle_->mysql));
}

std::optional<std::string> E2eSql::Value(const std::string& sql) {
  if (mysql_real_query(handle_->mysql, sql.data(), sql.size()) != 0) {
    ADD_FAILURE() << sql << ": " << mysql_error(handle_->mysql);
    return std::nullopt;
  }
  // Fetches the whole result to the client, so the connection can take the next query once it is
  // freed. It is null for a statement that returns no rows by nature, such as an UPDATE.
  MYSQL_RES* result = mysql_store_result(handle_->mysql);
  if (result == nullptr) return std::nullopt;
  std::optional<std::string> value;
  if (MYSQL_ROW row = mysql_fetch_row(result); row != nullptr && row[0] != nullptr) {
    // The length comes from the server's answer, so a value with zero bytes in it is kept whole.
    value = std::string(row[0], mysql_fetch_lengths(result)[0]);
  }
  mysql_free_result(result);
  return value;
}

// The pattern covers states such as "Waiting for table metadata lock" and "Waiting for table level
// lock". A failed query fails the test and counts as 0.
int E2eSql::SessionsWaitingForLock() {
  const auto count = Value("SELECT COUNT(*) FROM information_schema.processlist WHERE db = '" +
                           database_ + "' AND state LIKE 'Waiting for table%lock'");
  return count ? std::stoi(*count) : 0;
}

// ---- TableLock

TableLock::TableLock(const std::string& database, const std::string& table)
    : session_(std::make_unique<E2eSql>(database)) {
  // The lock belongs to the session, which is why session_ is kept. The statement returns once the
  // lock is granted, so it waits for others that are using the table.
  session_->Exec("LOCK TABLES " + table + " WRITE");
}

TableLock::~TableLock() { Release(); }

// May be called repeatedly; the destructor does nothing after an explicit Release. UNLOCK TABLES
// is answered by the server, so waiting statements can proceed by the time this returns, without
// depending on when the server notices the closed connection.
void TableLock::Release() {
  if (!session_) return;
  session_->Exec("UNLOCK TABLES");
  session_.reset();
}

// ---- CredentialHash

CredentialHash::CredentialHash() : name_("e2e:apps:" + RandomName()) {}

CredentialHash::~CredentialHash() { RedisCommand({"DEL", name_}); }

void CredentialHash::Set(const std::string& app, const std::string& token) {
  RedisCommand({"HSET", name_, app, token});
}

// ---- etcd

std::vector<EtcdEntry> EtcdEntries(const std::string& prefix) {
  // etcd reads the range from key up to but excluding range_end, so raising the last byte by one
  // covers the prefix: "apps/" ends at "apps0". The prefix must not be empty or end in byte 0xff.
  std::string end = prefix;
  end.back() = static_cast<char>(end.back() + 1);
  const nlohmann::json answer =
      EtcdPost("/v3/kv/range", {{"key", Base64(prefix)}, {"range_end", Base64(end)}});
  std::vector<EtcdEntry> entries;
  if (!answer.is_object() || !answer.contains("kvs")) return entries;
  // The gateway omits fields that hold their default, so a key without a lease has no "lease"
  // entry and gets 0.
  for (const auto& kv : answer["kvs"]) {
    entries.push_back({Unbase64(kv.value("key", "")), Unbase64(kv.value("value", "")),
                       Int64Of(kv.value("lease", nlohmann::json()), 0)});
  }
  return entries;
}

// After a failed request the result keeps its defaults, ttl -1 and granted 0, and so looks like a
// lease that does not exist; the recorded test failure tells them apart.
LeaseTime EtcdLease(int64_t lease) {
  const nlohmann::json answer = EtcdPost("/v3/lease/timetolive", {{"ID", std::to_string(lease)}});
  LeaseTime time;
  if (!answer.is_object()) return time;
  time.ttl = Int64Of(answer.value("TTL", nlohmann::json()), -1);
  time.granted = Int64Of(answer.value("grantedTTL", nlohmann::json()), 0);
  return time;
}

void EtcdRevoke(int64_t lease) { EtcdPost("/v3/lease/revoke", {{"ID", std::to_string(lease)}}); }

// ---- HTTP

std::optional<std::string> HttpGet(const std::string& host, int port, const std::string& path) {
  httplib::Client client(host, port);
  client.set_read_timeout(10, 0);
  const auto answer = client.Get(path);
  // Unlike EtcdPost this records no test failure, so a test can poll an endpoint that is not up
  // yet.
  if (!answer || answer->status != 200) return std::nullopt;
  return answer->body;
}

}  // namespace corvex::testing
