// A server-side prepared statement on a borrowed connection, its bound
// arguments and its result rows (binary protocol).
//
// RAII: the result and the statement are released when the object goes, on
// every way out, before the connection goes back to the pool. Any failure
// whose error number means a lost connection marks the connection broken so
// that the pool closes it. One thread at a time.
//
// Suspends the calling task while the server answers: Prepare, Execute,
// NextRow, NextValues and the destructor (which drains unread rows and closes
// the statement). StartResult and the accessors never wait.
#pragma once

#include <mysql.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/mysql/pool.h"
#include "lib/mysql/types.h"

namespace corvex::mysql::internal {

class PreparedStatement {
 public:
  // `conn` must outlive the statement.
  explicit PreparedStatement(PooledConn& conn) : conn_(conn) {}
  ~PreparedStatement();
  PreparedStatement(const PreparedStatement&) = delete;
  PreparedStatement& operator=(const PreparedStatement&) = delete;

  // Each returns false with error() set on failure.
  bool Prepare(std::string_view q);
  // Binds `args` (they must stay alive until the statement is done) and runs
  // the statement.
  bool Execute(const Args& args);
  // After Execute of a statement with a result: reads the column layout.
  // A statement without a result set has no columns and no rows.
  bool StartResult();
  // The next row; false at the end of the result and on failure (then
  // error() is set, otherwise it is empty).
  bool NextRow(Row& row);
  // The columns of the current row as values, in column order.
  bool NextValues(std::vector<common::Value>& values);

  size_t column_count() const { return columns_.size(); }
  const std::string& column_name(size_t i) const { return columns_[i].name; }
  ExecResult exec_result() const;

  const std::string& error() const { return error_; }
  unsigned int error_number() const { return error_number_; }

 private:
  // How a column is fetched and turned into a value.
  enum class Read { kInt, kFloat, kDouble, kTime, kText };
  struct Column {
    std::string name;
    Read read = Read::kText;
    enum_field_types type = MYSQL_TYPE_NULL;
    bool is_unsigned = false;
    unsigned int decimals = 0;
    union {
      int64_t i;
      float f;
      double d;
      MYSQL_TIME t;
    } scalar{};
    std::string text;
    unsigned long length = 0;
    my_bool is_null = 0;
    my_bool error = 0;
  };

  bool FailStatement();
  bool Fetch();
  common::Value ValueOf(const Column& c) const;
  void BindResult();

  PooledConn& conn_;
  MYSQL_STMT* stmt_ = nullptr;
  std::vector<MYSQL_BIND> param_binds_;
  std::vector<double> widened_floats_;
  std::vector<signed char> bools_;
  std::vector<Column> columns_;
  std::vector<MYSQL_BIND> result_binds_;
  // Column indexes in name order, the last of equal names only: rows are
  // built by appending at the end of the map.
  std::vector<size_t> row_order_;
  std::string error_;
  unsigned int error_number_ = 0;
};

}  // namespace corvex::mysql::internal
