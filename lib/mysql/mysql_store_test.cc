// Statement execution against the test server: value kinds, batches,
// counts, transactions and failures with their log lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "lib/mysql/mysql.h"
#include "lib/mysql/testing/test_database.h"

namespace corvex::mysql {
namespace {

using common::Bytes;
using common::List;
using common::Map;
using common::Value;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::StoreTest;

using Lines = std::vector<std::string>;

// Sends one row through placeholders and reads it back, so each value passes through both argument
// binding and result decoding. Several columns hold a limit of their type, such as -128 for
// TINYINT and 4294967295 for INT UNSIGNED.
TEST_F(StoreTest, RowValuesKeepTheKindOfTheirColumn) {
  Run("DROP TABLE IF EXISTS kinds");
  Run("CREATE TABLE kinds (ti TINYINT, si SMALLINT, mi MEDIUMINT, i INT, bi BIGINT, "
      "ubig BIGINT UNSIGNED, usmall BIGINT UNSIGNED, uint INT UNSIGNED, y YEAR, f FLOAT, "
      "d DOUBLE, amount DECIMAL(10,2), dt DATETIME, dt3 DATETIME(3), ts TIMESTAMP NULL, da DATE, "
      "tm TIME, ch CHAR(3), vc VARCHAR(20), tx TEXT, bl BLOB, bin BINARY(3), en ENUM('a','b'), "
      "st SET('x','y'), bt BIT(8), js JSON, nul INT, flag TINYINT)");
  const std::string long_text(3000, 'x');
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  // The 28 placeholders match the 28 columns by position, so a new column needs its own
  // placeholder, a value here and an entry in `want`. The INT minimum is written -2147483647 - 1
  // because 2147483648 does not fit an int and would give the expression a wider type.
  Run("INSERT INTO kinds VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
      {-128,
       -32768,
       -8388608,
       -2147483647 - 1,
       kMin,
       18446744073709551615ull,
       5u,
       4294967295u,
       2022,
       2.5f,
       0.1,
       "12.50",
       "2022-10-10 08:08:05",
       "2022-10-10 08:08:05.123",
       "2022-10-10 08:08:05",
       "2022-10-10",
       "-838:59:59",
       "ab",
       "中文",
       long_text,
       Bytes{std::string("\x00\x01\xff", 3)},
       Bytes{"ab"},
       "b",
       "x,y",
       5,
       R"({"k": 1})",
       Value(),
       true});

  std::optional<Rows> rows = db_->SelectBySql("SELECT * FROM kinds", {});
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  // The kind read back can differ from the one sent. 18446744073709551615 exceeds the int64
  // maximum and comes back as text, while 5 from the other BIGINT UNSIGNED column is an integer.
  // DECIMAL and the date columns are text, BINARY(3) pads "ab" with a zero byte, BIT(8) gives 5 as
  // the byte \x05, and true comes back as 1. The explicit length 3 keeps zero bytes at which a
  // plain C string would end.
  const Row want{{"ti", -128},
                 {"si", -32768},
                 {"mi", -8388608},
                 {"i", -2147483647 - 1},
                 {"bi", kMin},
                 {"ubig", "18446744073709551615"},
                 {"usmall", 5},
                 {"uint", 4294967295},
                 {"y", 2022},
                 {"f", 2.5f},
                 {"d", 0.1},
                 {"amount", "12.50"},
                 {"dt", "2022-10-10 08:08:05"},
                 {"dt3", "2022-10-10 08:08:05.123"},
                 {"ts", "2022-10-10 08:08:05"},
                 {"da", "2022-10-10"},
                 {"tm", "-838:59:59"},
                 {"ch", "ab"},
                 {"vc", "中文"},
                 {"tx", long_text},
                 {"bl", std::string("\x00\x01\xff", 3)},
                 {"bin", std::string("ab\x00", 3)},
                 {"en", "b"},
                 {"st", "x,y"},
                 {"bt", "\x05"},
                 {"js", R"({"k": 1})"},
                 {"nul", Value()},
                 {"flag", 1}};
  for (const auto& [column, value] : want) {
    // Checked before at(), so that a missing column is reported by its name.
    ASSERT_TRUE(rows->front().contains(column)) << column;
    EXPECT_EQ(rows->front().at(column), value) << column;
  }
  // The loop walks `want` alone; with every wanted column present, equal sizes rule out extra
  // ones.
  EXPECT_EQ(rows->front().size(), want.size());
  EXPECT_THAT(capture_->log_lines(), IsEmpty());
}

// Callers tell "no rows" from "failed" by the optional: an empty list has a value and logs
// nothing, while a failure has none and leaves one log line.
TEST_F(StoreTest, EmptyResultIsAnEmptyListAndAFailureIsNone) {
  // MariaDB's Sequence engine generates seq_1_to_3 with the rows 1, 2 and 3, so no table has to be
  // created and the condition seq > 5 matches nothing.
  std::optional<Rows> none = db_->SelectBySql("SELECT seq FROM seq_1_to_3 WHERE seq > ?", {5});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(db_->Query("SELECT * FROM no_such_table", {}).has_value());
  EXPECT_THAT(capture_->log_lines(),
              ElementsAre("Table 'corvex_libmysql_test.no_such_table' doesn't exist"));
}

// A Row holds one value per column name, so the three selected columns become two entries, and id
// is 2 rather than 1.
TEST_F(StoreTest, LaterColumnOfTheSameNameWins) {
  std::optional<Rows> rows = db_->SelectBySql("SELECT 1 AS id, 'x' AS name, 2 AS id", {});
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(*rows, (Rows{Row{{"id", 2}, {"name", "x"}}}));
}

TEST_F(StoreTest, BatchesHandEveryRowToTheCallbackInOrder) {
  struct Case {
    int64_t bath;
    int rows;
    std::vector<size_t> batch_sizes;
  };
  // A batch size far beyond the rows there are (or memory could hold) is only
  // a bound: the rows come in one batch.
  const int64_t kHuge = std::numeric_limits<int64_t>::max();
  // Seven rows in batches of 3 arrive as 3, 3 and 1. Six rows arrive as 3 and 3, without an empty
  // batch at the end.
  for (const Case& c : {Case{3, 7, {3, 3, 1}}, Case{3, 6, {3, 3}}, Case{kHuge, 7, {7}},
                        Case{int64_t{1} << 40, 2, {2}}}) {
    SCOPED_TRACE(std::to_string(c.bath) + " of " + std::to_string(c.rows));
    std::vector<size_t> sizes;
    std::vector<int64_t> seen;
    std::optional<Rows> rest = db_->Select(
        c.bath,
        [&](Rows batch) {
          sizes.push_back(batch.size());
          // seq is an unsigned BIGINT, and its small values come back as integers, as `usmall`
          // does above, so int_if has something to dereference.
          for (const Row& row : batch) seen.push_back(*row.at("seq").int_if());
        },
        nullptr, "SELECT seq FROM seq_1_to_" + std::to_string(c.rows) + " ORDER BY seq", {});
    ASSERT_TRUE(rest.has_value());
    // Rows handed to the callback are not returned as well; the list is empty but present, which
    // still marks success.
    EXPECT_TRUE(rest->empty());
    EXPECT_EQ(sizes, c.batch_sizes);
    std::vector<int64_t> want(c.rows);
    for (int i = 0; i < c.rows; ++i) want[i] = i + 1;
    EXPECT_EQ(seen, want);
  }
  // A batch size of 0 turns batching off: the seven rows come back in the result and the callback
  // is not called.
  int calls = 0;
  std::optional<Rows> all =
      db_->Select(0, [&](Rows) { ++calls; }, nullptr, "SELECT seq FROM seq_1_to_7", {});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 7u);
  EXPECT_EQ(calls, 0);
}

TEST_F(StoreTest, ThrowingCallbackGivesTheConnectionBackUsable) {
  // With a limit of one connection, a leak would show at once: Borrow waits without a time limit,
  // so the SELECT below would hang instead of failing.
  auto db = testing::OpenTestHandle(*server_, /*max_open=*/1, /*max_idle=*/1);
  // The callback throws on its first batch of 2, while most of the 1000 rows are still to be
  // delivered. The exception must reach the caller unchanged in type.
  EXPECT_THROW(db->SelectByBath(2, [](Rows) { throw std::runtime_error("stop"); },
                                "SELECT seq FROM seq_1_to_1000", {}),
               std::runtime_error);
  EXPECT_EQ(db->Stats().in_use, 0);
  std::optional<Rows> rows = db->SelectBySql("SELECT 7 AS n", {});
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(*rows, (Rows{Row{{"n", 7}}}));
}

// -1 stands for "no count". An empty result gives it silently; NULL, text that is not an integer,
// a second column and a failed statement give it with a log line.
TEST_F(StoreTest, CountBySqlReadsTheFirstColumnOfTheFirstRow) {
  struct Case {
    const char* q;
    int64_t want;
    Lines log;
  };
  // Text is accepted when it parses as a whole integer: '12' counts as 12, but 2.50 is refused
  // rather than cut to 2.
  const Case cases[] = {
      {"SELECT COUNT(*) FROM seq_1_to_12", 12, {}},
      {"SELECT seq FROM seq_1_to_3 ORDER BY seq DESC", 3, {}},
      {"SELECT '12' AS c", 12, {}},
      {"SELECT seq FROM seq_1_to_3 WHERE seq > 5", -1, {}},
      {"SELECT NULL AS c",
       -1,
       {R"(sql: Scan error on column index 0, name "c": converting NULL to int64 is unsupported)"}},
      {"SELECT 'abc' AS c",
       -1,
       {R"(sql: Scan error on column index 0, name "c": converting driver.Value type []uint8 ("abc") to a int64: invalid syntax)"}},
      {"SELECT 2.50 AS c",
       -1,
       {R"(sql: Scan error on column index 0, name "c": converting driver.Value type []uint8 ("2.50") to a int64: invalid syntax)"}},
      {"SELECT 1, 2", -1, {"sql: expected 2 destination arguments in Scan, not 1"}},
      {"SELECT COUNT(*) FROM no_such_table",
       -1,
       {"Table 'corvex_libmysql_test.no_such_table' doesn't exist"}},
  };
  for (const Case& c : cases) {
    // The captured lines accumulate, so each case starts from an empty log to be compared with its
    // own lines alone.
    capture_->Clear();
    EXPECT_EQ(db_->CountBySql(c.q, {}), c.want) << c.q;
    EXPECT_EQ(capture_->log_lines(), c.log) << c.q;
  }
}

// The check for count(*) ignores case but not the argument: count(1) is refused with -1, and the
// hint goes to stdout instead of the log.
TEST_F(StoreTest, QueryCountNeedsCountStar) {
  EXPECT_EQ(db_->QueryCount("select COUNT(*) from seq_1_to_12", {}), 12);
  EXPECT_EQ(db_->QueryCount("SELECT Count(*) FROM seq_1_to_12 WHERE seq > ?", {10}), 2);
  EXPECT_THAT(capture_->stdout_lines(), IsEmpty());
  // A handle without a pool would log if anything were sent.
  Mysql unopened;
  EXPECT_EQ(unopened.QueryCount("select count(1) from seq_1_to_12", {}), -1);
  EXPECT_THAT(capture_->stdout_lines(),
              ElementsAre("QueryCount need query like < select count(*) from ..... >"));
  EXPECT_THAT(capture_->log_lines(), IsEmpty());
}

TEST_F(StoreTest, ExecTxCommitsOnYesAndRollsBackOnNo) {
  Run("DROP TABLE IF EXISTS tx_rows");
  Run("CREATE TABLE tx_rows (id INT PRIMARY KEY)");
  // Runs on the handle, not on the transaction, so it uses another connection and sees committed
  // rows only. Called inside a callback, it needs a second connection while the transaction holds
  // the first; a pool limited to one would wait forever.
  auto count_of = [&](int id) {
    return db_->CountBySql("SELECT COUNT(*) FROM tx_rows WHERE id = ?", {id});
  };

  bool committed = db_->ExecTx("commit", [&](Tx& tx) {
    Map row{{"id", 1}};
    // 0 means success here; a failed Insert returns -1, as the handle without a pool shows below.
    EXPECT_EQ(db_->InsertByTx(&tx, "tx_rows", row), 0);
    // Inside the transaction the row is there; other connections do not see it yet.
    EXPECT_EQ(db_->SelectBySqlByTx(&tx, "SELECT id FROM tx_rows", {})->size(), 1u);
    EXPECT_EQ(count_of(1), 0);
    return true;
  });
  EXPECT_TRUE(committed);
  EXPECT_EQ(count_of(1), 1);

  bool rolled_back = db_->ExecTx("rollback", [&](Tx& tx) {
    EXPECT_EQ(db_->UpdateOrDeleteBySqlByTx(&tx, "INSERT INTO tx_rows VALUES (?)", {2}), 1);
    return false;
  });
  EXPECT_FALSE(rolled_back);
  EXPECT_EQ(count_of(2), 0);

  // A throwing callback rolls back like a false return, and the exception goes on to the caller.
  // The lambda names its bool result because, with no return statement, it would otherwise be
  // deduced as void.
  EXPECT_THROW(db_->ExecTx("throw",
                           [&](Tx& tx) -> bool {
                             db_->ExecBySqlByTx(&tx, "INSERT INTO tx_rows VALUES (?)", {3});
                             throw std::runtime_error("stop");
                           }),
               std::runtime_error);
  EXPECT_EQ(count_of(3), 0);
  // Commit, rollback and exception must each have given their connection back by now.
  EXPECT_EQ(db_->Stats().in_use, 0);
  // InsertByTx logs the statement it builds. The calls that take ready-made SQL log nothing on
  // success, and neither rollback leaves a line.
  EXPECT_THAT(capture_->log_lines(), ElementsAre("mysql INSERT INTO tx_rows (id) VALUES (?) [1]"));
}

TEST_F(StoreTest, FailuresLogTheirErrorText) {
  Run("DROP TABLE IF EXISTS failing");
  Run("CREATE TABLE failing (id INT PRIMARY KEY, name VARCHAR(10))");
  Run("INSERT INTO failing VALUES (1, 'x')");
  std::string error;

  EXPECT_FALSE(db_->ExecBySql("INSERT INTO failing VALUES (?, ?)", {1, "x"}, &error));
  EXPECT_EQ(error, "Duplicate entry '1' for key 'PRIMARY'");
  EXPECT_FALSE(db_->ExecBySql("INSERT INTO no_such_table VALUES (?)", {1}, &error));
  EXPECT_EQ(error, "Table 'corvex_libmysql_test.no_such_table' doesn't exist");
  // The Value wrapper keeps the list as one argument, which the log shows as [[1 2]]; it is
  // refused because a placeholder takes a single value.
  EXPECT_FALSE(db_->ExecBySql("SELECT ?", Args{Value(List{1, 2})}));
  EXPECT_FALSE(db_->SelectBySql("SELECT ?", {Map{{"k", 1}}}));
  EXPECT_FALSE(db_->ExecBySql("SELECT ?, ?", {1}));
  // One line per failure, in call order. The missing table and the SelectBySql failure come
  // without the argument list that precedes the other three messages.
  EXPECT_THAT(capture_->log_lines(),
              ElementsAre("[1 x] Duplicate entry '1' for key 'PRIMARY'",
                          "Table 'corvex_libmysql_test.no_such_table' doesn't exist",
                          "[[1 2]] sql: converting argument $1 type: unsupported type []interface "
                          "{}, a slice",
                          "sql: converting argument $1 type: unsupported type map[string]interface "
                          "{}, a map",
                          "[1] sql: expected 2 arguments, got 1"));
}

TEST_F(StoreTest, InitAppliesPoolDefaults) {
  struct Case {
    int64_t open, idle, want_open, want_idle;
  };
  // An open limit of 0 and an idle limit of -1 are replaced by 30 and 6, while the positive values
  // 50 and 10 are kept.
  for (const Case& c : {Case{0, -1, 30, 6}, Case{50, 10, 50, 10}}) {
    auto db = testing::OpenTestHandle(*server_, c.open, c.idle);
    EXPECT_EQ(db->MaxOpenConns, c.want_open);
    EXPECT_EQ(db->MaxIdleConns, c.want_idle);
    // Init pinged over one connection, now idle.
    EXPECT_EQ(db->Stats().open, 1);
  }
  EXPECT_THAT(capture_->log_lines(), IsEmpty());
}

TEST_F(StoreTest, HandleWithoutPoolFailsWithALogLine) {
  Mysql unopened;
  Map row{{"a", 1}};
  EXPECT_FALSE(unopened.SelectBySql("SELECT 1", {}).has_value());
  EXPECT_EQ(unopened.CountBySql("SELECT COUNT(*) FROM t", {}), -1);
  EXPECT_EQ(unopened.Insert("t", row), -1);
  EXPECT_FALSE(unopened.ExecTx("m", [](Tx&) { return true; }));
  // Four calls leave five lines, because Insert logs its statement before it finds that there is
  // no pool. ExecTx puts its name argument, "m", in front of the error.
  EXPECT_THAT(capture_->log_lines(),
              ElementsAre("mysql: the connection pool is not open",
                          "mysql: the connection pool is not open",
                          "mysql INSERT INTO t (a) VALUES (?) [1]",
                          "mysql: the connection pool is not open",
                          "m 获取事务错误 mysql: the connection pool is not open"));
}

// Opening a pool connects to nothing, so Init leaves a usable handle even when its ping fails, and
// later calls connect on demand without a second Init.
TEST_F(StoreTest, ServerDownAtStartWorksOnceItIsUp) {
  testing::TcpForwarder server(server_->port);
  Mysql db;
  db.Address = "127.0.0.1:" + std::to_string(server.port());
  db.UserName = server_->user;
  db.PassWord = server_->password;
  db.DBName = testing::kTestDatabase;
  db.Init();
  ASSERT_NE(db.DB, nullptr);
  EXPECT_FALSE(db.SelectBySql("SELECT 1", {}).has_value());
  EXPECT_EQ(db.CountBySql("SELECT COUNT(*) FROM seq_1_to_3", {}), -1);
  EXPECT_FALSE(db.FindOne("seq_1_to_3", Map{}, "", "").has_value());
  Lines lines = capture_->log_lines();
  // Init, SelectBySql and CountBySql log one connection error each, and FindOne logs its statement
  // and then the error, which makes index 3 the statement.
  ASSERT_EQ(lines.size(), 5u);
  for (size_t i : {0, 1, 2, 4}) EXPECT_THAT(lines[i], HasSubstr("Can't connect")) << i;
  EXPECT_EQ(lines[3], "select * from seq_1_to_3 limit 0,1 []");
  // Borrow counts a connection before it connects and must take that back on failure; otherwise
  // failed attempts would use up the open limit.
  EXPECT_EQ(db.Stats().open, 0);

  server.SwitchOn();
  EXPECT_EQ(db.CountBySql("SELECT COUNT(*) FROM seq_1_to_3", {}), 3);
  std::optional<Row> row = db.FindOne("seq_1_to_3", Map{{"seq", 2}}, "", "");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(*row, (Row{{"seq", 2}}));
}

}  // namespace
}  // namespace corvex::mysql
