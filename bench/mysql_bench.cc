// The relational layer: statement builders alone, and FindOne round trips
// against the test server next to the same select on raw prepared
// statements of the client library (the floor the layer is measured
// against). Round trips need CORVEX_TEST_MYSQL_*; without them they skip.
//
// Log lines go to a discarding sink, so the numbers leave out the write(2)
// to standard error that every Find adds in production.
#include <benchmark/benchmark.h>
#include <mysql.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "lib/common/line_logger.h"
#include "lib/mysql/mysql.h"
#include "lib/mysql/statements.h"

namespace corvex::mysql {
namespace {

using common::List;
using common::Map;
using common::Value;

constexpr char kDatabase[] = "corvex_libmysql_test";
// The table holds ids 1 to kRows, and both select benchmarks wrap their id at this bound, so each
// lookup has a row to find.
constexpr int kRows = 1000;

// The query map is built once outside the loop, so the time covers BuildFind alone; DoNotOptimize
// keeps the compiler from dropping the unused statement.
void BM_BuildFind(benchmark::State& state) {
  Map query{{"ent_id", int64_t{1001}},
            {"status", Map{{"in", List{1, 2, 3}}}},
            {"deleted", "$isNull"},
            {"product_type", "VIP订阅"}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(BuildFind("quorvane_power", query, "", "id desc", 0, 20));
  }
}
BENCHMARK(BM_BuildFind);

void BM_BuildInsert(benchmark::State& state) {
  Map data;
  for (int i = 0; i < 10; ++i) data["column_" + std::to_string(i)] = Value(int64_t{i});
  for (auto _ : state) benchmark::DoNotOptimize(BuildInsert("bigmember_service_user", data));
}
BENCHMARK(BM_BuildInsert);

void BM_BuildUpdateBath(benchmark::State& state) {
  std::vector<Args> rows;
  // Each row follows the column list id, a, b: i = 3 gives 3, "3", 6.
  for (int i = 0; i < 20; ++i) rows.push_back(Args{i, std::to_string(i), i * 2});
  for (auto _ : state) benchmark::DoNotOptimize(BuildUpdateBath("t", {"id", "a", "b"}, rows));
}
BENCHMARK(BM_BuildUpdateBath);

// The address is kept whole for the Mysql handle and also split, because mysql_real_connect takes
// host and port apart.
struct Server {
  std::string host, user, password;
  unsigned port = 0;
  std::string address;
};

const Server* TestServer() {
  static const std::unique_ptr<Server> server = []() -> std::unique_ptr<Server> {
    const char* addr = std::getenv("CORVEX_TEST_MYSQL_ADDR");
    const char* user = std::getenv("CORVEX_TEST_MYSQL_USER");
    const char* pass = std::getenv("CORVEX_TEST_MYSQL_PASS");
    if (!addr || !user || !pass || !std::strchr(addr, ':')) return nullptr;
    auto s = std::make_unique<Server>();
    s->address = addr;
    s->host = s->address.substr(0, s->address.rfind(':'));
    s->port = static_cast<unsigned>(std::atoi(std::strrchr(addr, ':') + 1));
    s->user = user;
    s->password = pass;
    return s;
  }();
  return server.get();
}

// The handle shared by every round-trip benchmark, on a table of kRows rows.
Mysql* BenchHandle() {
  // Benchmark threads may arrive here together: initialisation of a static local runs once while
  // the others wait, so the table is dropped and filled a single time. The handle is never deleted
  // and serves until the process ends.
  static Mysql* db = []() -> Mysql* {
    const Server* server = TestServer();
    if (server == nullptr) return nullptr;
    common::SetLineSinkForTest([](std::string_view) {});
    Mysql admin;
    admin.Address = server->address;
    admin.UserName = server->user;
    admin.PassWord = server->password;
    // This handle names no database, since kDatabase may not exist until the statement below has
    // run.
    admin.Init();
    admin.ExecBySql(std::string("CREATE DATABASE IF NOT EXISTS ") + kDatabase, {});
    auto* handle = new Mysql;
    handle->Address = server->address;
    handle->UserName = server->user;
    handle->PassWord = server->password;
    handle->DBName = kDatabase;
    handle->Init();
    handle->ExecBySql("DROP TABLE IF EXISTS bench_find", {});
    handle->ExecBySql(
        "CREATE TABLE bench_find (id INT PRIMARY KEY, name VARCHAR(32), status INT, "
        "l_time DATETIME)",
        {});
    // seq_1_to_1000 is a table of MariaDB's Sequence engine, so the server must provide it. Row 5
    // becomes (5, 'member 5', 2, ...), as 5 % 3 = 2.
    handle->ExecBySql(
        "INSERT INTO bench_find SELECT seq, CONCAT('member ', seq), seq % 3, "
        "'2022-10-10 08:08:05' FROM seq_1_to_" +
            std::to_string(kRows),
        {});
    return handle;
  }();
  return db;
}

void BM_FindOne(benchmark::State& state) {
  Mysql* db = BenchHandle();
  if (db == nullptr) {
    state.SkipWithError("CORVEX_TEST_MYSQL_* is not set");
    return;
  }
  int64_t id = 1 + state.thread_index();
  for (auto _ : state) {
    std::optional<Row> row = db->FindOne("bench_find", Map{{"id", id}}, "", "");
    if (!row) state.SkipWithError("FindOne failed");
    // Steps through the ids and wraps: 999 leads to 1000, and 1000 to 1. Threads start one id
    // apart.
    id = id % kRows + 1;
  }
}
// Wall-clock time, because a round trip is mostly spent waiting for the server, which CPU time
// would leave out.
BENCHMARK(BM_FindOne)->Threads(1)->Threads(4)->UseRealTime();

// The same select, prepared, executed, fetched and closed per call on one
// connection per thread with the client library alone.
void BM_RawPreparedSelect(benchmark::State& state) {
  const Server* server = TestServer();
  // BenchHandle is called for its side effect: it creates the table this benchmark reads, even
  // when BM_FindOne was filtered out.
  if (server == nullptr || BenchHandle() == nullptr) {
    state.SkipWithError("CORVEX_TEST_MYSQL_* is not set");
    return;
  }
  MYSQL* conn = mysql_init(nullptr);
  unsigned int protocol = MYSQL_PROTOCOL_TCP;
  // Without this the client library would use a Unix socket for the host "localhost" and measure
  // another transport.
  mysql_options(conn, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(conn, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(conn, server->host.c_str(), server->user.c_str(),
                          server->password.c_str(), kDatabase, server->port, nullptr, 0)) {
    // The message belongs to conn, so it must be read before mysql_close.
    state.SkipWithError(mysql_error(conn));
    mysql_close(conn);
    return;
  }
  static constexpr char kQuery[] = "select * from bench_find where id=? limit 0,1";
  long long id = 1 + state.thread_index();
  for (auto _ : state) {
    MYSQL_STMT* stmt = mysql_stmt_init(conn);
    mysql_stmt_prepare(stmt, kQuery, sizeof kQuery - 1);
    MYSQL_BIND param{};
    param.buffer_type = MYSQL_TYPE_LONGLONG;
    // Binds the address, not the value: execute reads id as it stands in that iteration.
    param.buffer = &id;
    mysql_stmt_bind_param(stmt, &param);
    mysql_stmt_execute(stmt);
    long long out_id = 0, status = 0;
    char name[64];
    unsigned long name_length = 0;
    MYSQL_TIME l_time{};
    // One entry for each column of select *, in table order: id, name, status, l_time. The INT
    // columns are converted to the 64-bit buffers bound here.
    MYSQL_BIND result[4]{};
    result[0].buffer_type = MYSQL_TYPE_LONGLONG;
    result[0].buffer = &out_id;
    result[1].buffer_type = MYSQL_TYPE_STRING;
    result[1].buffer = name;
    result[1].buffer_length = sizeof name;
    result[1].length = &name_length;
    result[2].buffer_type = MYSQL_TYPE_LONGLONG;
    result[2].buffer = &status;
    result[3].buffer_type = MYSQL_TYPE_DATETIME;
    result[3].buffer = &l_time;
    mysql_stmt_bind_result(stmt, result);
    while (mysql_stmt_fetch(stmt) == 0) benchmark::DoNotOptimize(out_id);
    mysql_stmt_free_result(stmt);
    mysql_stmt_close(stmt);
    id = id % kRows + 1;
  }
  mysql_close(conn);
}
BENCHMARK(BM_RawPreparedSelect)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
}  // namespace corvex::mysql

BENCHMARK_MAIN();
