// One MariaDB connection that runs statements the way the service's relational
// layer does: every call prepares its text as a server-side statement, binds
// the values, executes, reads every row unbuffered into native binds
// (integers as 64-bit, floats, temporals as MYSQL_TIME, everything else as
// bytes, refetched whole when longer than the buffer) and closes the
// statement. Nothing is cached between calls: this is the store floor of that
// layer, without its pool, maps and log lines.
//
// One thread at a time; not copyable.
#pragma once

#include <mysql.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvex::bench {

using SqlParam = std::variant<int64_t, std::string>;

struct SqlCell {
  bool null = true;
  int64_t i = 0;
  double d = 0;
  std::string text;  // text columns and temporals in their text form
};

// The rows of one result, columns in statement order.
struct SqlResult {
  std::vector<std::string> columns;
  std::vector<std::vector<SqlCell>> rows;
  int64_t affected = 0;
  int64_t insert_id = 0;

  // Index of a column by name (the last of that name), -1 when absent.
  int Column(std::string_view name) const;
  // The first row's value of a column; a null cell when there is none.
  const SqlCell& First(std::string_view name) const;
};

class SqlConn {
 public:
  SqlConn() = default;
  ~SqlConn();
  SqlConn(const SqlConn&) = delete;
  SqlConn& operator=(const SqlConn&) = delete;

  // TCP, utf8mb4, like the service's pool.
  bool Connect(const std::string& host, unsigned port, const std::string& user,
               const std::string& password, const std::string& database, std::string* error);

  // Prepare, execute, read all rows, close. False (reason in error()) on any
  // failure.
  bool Run(std::string_view q, const std::vector<SqlParam>& params, SqlResult& out);

  const std::string& error() const { return error_; }

 private:
  MYSQL* mysql_ = nullptr;
  std::string error_;
};

}  // namespace corvex::bench
