#include "lib/mysql/mysql.h"

#include <chrono>
#include <optional>

#include "lib/common/line_logger.h"
#include "lib/mysql/internal/nonblocking.h"
#include "lib/mysql/internal/prepared_statement.h"
#include "lib/mysql/tx.h"

namespace corvex::mysql {

namespace internal {
struct TxAccess {
  static PooledConn& Conn(Tx& tx) { return tx.conn_; }
};
}  // namespace internal

namespace {

using common::Println;
using common::Value;
using internal::PreparedStatement;

constexpr char kNoPool[] = "mysql: the connection pool is not open";
constexpr std::chrono::seconds kConnMaxLifetime{14400};
// A reused connection that the server closed while it sat idle is replaced
// this many times at most before the failure counts.
constexpr int kLostConnectionRetries = 2;

// One statement and the connection it runs on: the transaction's, or one
// borrowed from the pool for this call only. Members are destroyed in
// reverse order: the statement first, then the borrowed connection.
struct Operation {
  PooledConn borrowed;
  std::optional<PreparedStatement> stmt;
};

// Prepares `q` on the transaction's connection, else on a pooled one. A
// reused pooled connection found lost at prepare time is replaced: nothing
// was run on it, so the statement has not been sent yet.
bool Prepare(const std::shared_ptr<Pool>& pool, Tx* tx, std::string_view q, Operation& op,
             std::string& error) {
  if (tx != nullptr) {
    op.stmt.emplace(internal::TxAccess::Conn(*tx));
    if (op.stmt->Prepare(q)) return true;
    error = op.stmt->error();
    return false;
  }
  if (!pool) {
    error = kNoPool;
    return false;
  }
  for (int attempt = 0;; ++attempt) {
    op.stmt.reset();
    op.borrowed = pool->Borrow(&error);
    if (!op.borrowed) return false;
    op.stmt.emplace(op.borrowed);
    if (op.stmt->Prepare(q)) return true;
    error = op.stmt->error();
    if (!op.borrowed.reused() || !IsConnectionLost(op.stmt->error_number()) ||
        attempt == kLostConnectionRetries) {
      return false;
    }
  }
}

// Borrows a connection and starts a transaction on it, replacing reused
// connections that turn out to be lost like Prepare does.
PooledConn BeginTransaction(const std::shared_ptr<Pool>& pool, std::string& error) {
  if (!pool) {
    error = kNoPool;
    return PooledConn();
  }
  static constexpr std::string_view kBegin = "START TRANSACTION";
  for (int attempt = 0;; ++attempt) {
    PooledConn conn = pool->Borrow(&error);
    if (!conn) return conn;
    if (internal::RealQuery(conn.get(), kBegin.data(), kBegin.size()) == 0) return conn;
    error = mysql_error(conn.get());
    unsigned int error_number = mysql_errno(conn.get());
    conn.NoteError(error_number);
    if (!conn.reused() || !IsConnectionLost(error_number) || attempt == kLostConnectionRetries) {
      return PooledConn();
    }
  }
}

// Whether `q` contains "count(*)" in any letter case.
bool ContainsCountStar(std::string_view q) {
  static constexpr std::string_view kNeedle = "count(*)";
  if (q.size() < kNeedle.size()) return false;
  for (size_t i = 0; i + kNeedle.size() <= q.size(); ++i) {
    size_t k = 0;
    while (k < kNeedle.size()) {
      char c = q[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kNeedle[k]) break;
      ++k;
    }
    if (k == kNeedle.size()) return true;
  }
  return false;
}

// Quotes like the platform's formatter does for its scan errors.
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Strict signed decimal without saturation; the reason when it is none.
std::optional<int64_t> ParseInt64(std::string_view s, const char** reason) {
  *reason = "invalid syntax";
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return std::nullopt;
  uint64_t magnitude = 0;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(s[i] - '0');
    if (magnitude > (UINT64_MAX - digit) / 10) {
      overflow = true;
    } else {
      magnitude = magnitude * 10 + digit;
    }
  }
  uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (overflow || magnitude > limit) {
    *reason = "value out of range";
    return std::nullopt;
  }
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

// Reads a count column as a signed 64-bit integer: integers as they are,
// texts and floats when their text is a decimal integer.
std::optional<int64_t> ScanInt64(const Value& v, const std::string& column, std::string& error) {
  if (const int64_t* i = v.int_if()) return *i;
  std::string prefix = "sql: Scan error on column index 0, name " + Quoted(column) + ": ";
  if (v.is_null()) {
    error = prefix + "converting NULL to int64 is unsupported";
    return std::nullopt;
  }
  const char* type = "[]uint8";
  std::string text;
  if (const std::string* s = v.string_if()) {
    text = *s;
  } else {
    type = v.float32_if() ? "float32" : "float64";
    text = v.ToLogText();
  }
  const char* reason = nullptr;
  std::optional<int64_t> parsed = ParseInt64(text, &reason);
  if (!parsed) {
    error = prefix + "converting driver.Value type " + type + " (" + Quoted(text) +
            ") to a int64: " + reason;
  }
  return parsed;
}

}  // namespace

Tx::~Tx() {
  if (!finished_ && conn_ && internal::Rollback(conn_.get()) != 0) conn_.MarkBroken();
}

void Mysql::Init() {
  if (MaxOpenConns <= 0) MaxOpenConns = 30;
  if (MaxIdleConns <= 0) MaxIdleConns = 6;
  std::string error;
  DB = Pool::Open(Address, UserName, PassWord, DBName, &error);
  if (!DB) {
    Println(error);
    return;
  }
  DB->SetMaxOpenConns(MaxOpenConns);
  DB->SetMaxIdleConns(MaxIdleConns);
  DB->SetConnMaxLifetime(kConnMaxLifetime);
  PooledConn conn = DB->Borrow(&error);
  if (!conn) {
    Println(error);
    return;
  }
  if (internal::Ping(conn.get()) != 0) {
    Println(std::string(mysql_error(conn.get())));
    conn.NoteError(mysql_errno(conn.get()));
  }
}

std::optional<ExecResult> Mysql::ExecBySql(std::string_view q, const Args& args,
                                           std::string* error) {
  return ExecBySqlByTx(nullptr, q, args, error);
}

std::optional<ExecResult> Mysql::ExecBySqlByTx(Tx* tx, std::string_view q, const Args& args,
                                               std::string* error) {
  Operation op;
  std::string failure;
  if (!Prepare(DB, tx, q, op, failure)) {
    Println(failure);
    if (error) *error = std::move(failure);
    return std::nullopt;
  }
  if (!op.stmt->Execute(args)) {
    Println(args, op.stmt->error());
    if (error) *error = op.stmt->error();
    return std::nullopt;
  }
  return op.stmt->exec_result();
}

std::optional<Rows> Mysql::Select(int64_t bath, const std::function<void(Rows)>& f, Tx* tx,
                                  std::string_view q, const Args& args) {
  // Without a callback there is nobody to hand batches to: all rows come back.
  if (!f) bath = 0;
  Operation op;
  std::string failure;
  if (!Prepare(DB, tx, q, op, failure)) {
    Println(failure);
    return std::nullopt;
  }
  PreparedStatement& stmt = *op.stmt;
  if (!stmt.Execute(args) || !stmt.StartResult()) {
    Println(stmt.error());
    return std::nullopt;
  }
  // The list grows with the rows actually read: `bath` is the caller's bound
  // on a batch, not a size worth allocating before any row has come.
  Rows rows;
  Row row;
  while (stmt.NextRow(row)) {
    rows.push_back(std::move(row));
    if (bath > 0 && rows.size() == static_cast<size_t>(bath)) {
      f(std::move(rows));
      rows = Rows();
    }
  }
  if (!stmt.error().empty()) Println(stmt.error());
  if (bath > 0 && !rows.empty()) {
    f(std::move(rows));
    rows = Rows();
  }
  return rows;
}

std::optional<Rows> Mysql::SelectBySql(std::string_view q, const Args& args) {
  return Select(0, nullptr, nullptr, q, args);
}

std::optional<Rows> Mysql::SelectBySqlByTx(Tx* tx, std::string_view q, const Args& args) {
  return Select(0, nullptr, tx, q, args);
}

std::optional<Rows> Mysql::Query(std::string_view query, const Args& args) {
  return SelectBySql(query, args);
}

void Mysql::SelectByBath(int64_t bath, const std::function<void(Rows)>& f, std::string_view q,
                         const Args& args) {
  Select(bath, f, nullptr, q, args);
}

void Mysql::SelectByBathByTx(int64_t bath, const std::function<void(Rows)>& f, Tx* tx,
                             std::string_view q, const Args& args) {
  Select(bath, f, tx, q, args);
}

int64_t Mysql::CountBySql(std::string_view q, const Args& args) {
  Operation op;
  std::string failure;
  if (!Prepare(DB, nullptr, q, op, failure)) {
    Println(failure);
    return -1;
  }
  PreparedStatement& stmt = *op.stmt;
  if (!stmt.Execute(args) || !stmt.StartResult()) {
    Println(stmt.error());
    return -1;
  }
  std::vector<Value> values;
  if (!stmt.NextValues(values)) {
    if (!stmt.error().empty()) Println(stmt.error());
    return -1;
  }
  if (values.size() != 1) {
    Println("sql: expected " + std::to_string(values.size()) +
            " destination arguments in Scan, not 1");
    return -1;
  }
  std::optional<int64_t> count = ScanInt64(values[0], stmt.column_name(0), failure);
  if (!count) {
    Println(failure);
    return -1;
  }
  return *count;
}

int64_t Mysql::QueryCount(std::string_view query, const Args& args) {
  if (ContainsCountStar(query)) return CountBySql(query, args);
  common::StdoutLine("QueryCount need query like < select count(*) from ..... >");
  return -1;
}

bool Mysql::ExecTx(std::string_view msg, const std::function<bool(Tx&)>& f) {
  std::string error;
  PooledConn conn = BeginTransaction(DB, error);
  if (!conn) {
    Println(msg, "获取事务错误", error);
    return false;
  }
  Tx tx(std::move(conn));
  bool commit = f(tx);
  tx.finished_ = true;
  MYSQL* handle = tx.conn_.get();
  if (commit) {
    if (internal::Commit(handle) != 0) {
      Println(msg, "提交事务错误", std::string(mysql_error(handle)));
      tx.conn_.NoteError(mysql_errno(handle));
      return false;
    }
    return true;
  }
  if (internal::Rollback(handle) != 0) {
    Println(msg, "事务回滚错误", std::string(mysql_error(handle)));
    tx.conn_.NoteError(mysql_errno(handle));
  }
  return false;
}

PoolStats Mysql::Stats() const { return DB ? DB->Stats() : PoolStats{}; }

}  // namespace corvex::mysql
