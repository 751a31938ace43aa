/*
 * Runs one SQL statement per call over a single connection, through the prepared-statement
 * interface of the MySQL client library. Values are bound as 64-bit integers or text; result
 * columns are bound to native buffers that each fetch overwrites and whose content is then copied
 * into cells. Connect must succeed before the first Run, and each Run clears the result it is
 * given and closes its statement on every path. A statement without a result set reports its
 * counts instead of rows.
 */
#include "bench/floor/sql_conn.h"

#include <cstdio>

namespace corvex::bench {
namespace {

constexpr unsigned long kTextBuffer = 256;

bool IsTemporal(enum_field_types t) {
  return t == MYSQL_TYPE_DATE || t == MYSQL_TYPE_DATETIME || t == MYSQL_TYPE_TIMESTAMP ||
         t == MYSQL_TYPE_TIME;
}

// Landing place of one result column, reused for every row. The binds point into it, so the vector
// that holds these must not be resized once binding has begun.
struct ColumnBuffer {
  enum_field_types type = MYSQL_TYPE_STRING;
  int64_t i = 0;
  double d = 0;
  float f = 0;
  MYSQL_TIME t{};
  std::string text;
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool error = 0;
};

// A DATE comes out with 00:00:00 as its time, and fractions of a second are dropped.
std::string TimeText(const MYSQL_TIME& t) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return buf;
}

}  // namespace

int SqlResult::Column(std::string_view name) const {
  // Searching from the end makes the last column win when a join returns the same name twice.
  for (int i = static_cast<int>(columns.size()) - 1; i >= 0; --i) {
    if (columns[i] == name) return i;
  }
  return -1;
}

const SqlCell& SqlResult::First(std::string_view name) const {
  // Static, so the reference handed out for a missing column or an empty result stays valid after
  // the return.
  static const SqlCell kNull;
  const int i = Column(name);
  if (i < 0 || rows.empty()) return kNull;
  return rows.front()[i];
}

SqlConn::~SqlConn() {
  if (mysql_ != nullptr) mysql_close(mysql_);
}

bool SqlConn::Connect(const std::string& host, unsigned port, const std::string& user,
                      const std::string& password, const std::string& database,
                      std::string* error) {
  mysql_ = mysql_init(nullptr);
  // Options count only when set between mysql_init and the connect. Without this one the library
  // would use a Unix socket for the host name localhost.
  unsigned int protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(mysql_, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(mysql_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (mysql_real_connect(mysql_, host.c_str(), user.c_str(), password.c_str(), database.c_str(),
                         port, nullptr, 0) == nullptr) {
    *error = mysql_error(mysql_);
    return false;
  }
  return true;
}

bool SqlConn::Run(std::string_view q, const std::vector<SqlParam>& params, SqlResult& out) {
  out.columns.clear();
  out.rows.clear();
  out.affected = out.insert_id = 0;
  MYSQL_STMT* stmt = mysql_stmt_init(mysql_);
  if (stmt == nullptr) {
    error_ = mysql_error(mysql_);
    return false;
  }
  // The message belongs to the statement handle, so it is copied before the handle is closed.
  auto fail = [&] {
    error_ = mysql_stmt_error(stmt);
    mysql_stmt_close(stmt);
    return false;
  };
  if (mysql_stmt_prepare(stmt, q.data(), q.size()) != 0) return fail();

  std::vector<MYSQL_BIND> binds(params.size());
  // Sized in advance because the binds keep pointers to these elements until the statement has
  // executed; growing the vectors in the loop would leave the pointers dangling.
  std::vector<int64_t> ints(params.size());
  std::vector<unsigned long> lengths(params.size());
  for (size_t k = 0; k < params.size(); ++k) {
    MYSQL_BIND& b = binds[k];
    b = MYSQL_BIND{};
    if (const int64_t* v = std::get_if<int64_t>(&params[k])) {
      ints[k] = *v;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &ints[k];
    } else {
      const std::string& s = std::get<std::string>(params[k]);
      lengths[k] = s.size();
      b.buffer_type = MYSQL_TYPE_STRING;
      // The bind structure has no const variant, but the library only reads parameter buffers.
      b.buffer = const_cast<char*>(s.data());
      b.buffer_length = s.size();
      b.length = &lengths[k];
    }
  }
  if (!binds.empty() && mysql_stmt_bind_param(stmt, binds.data()) != 0) return fail();
  if (mysql_stmt_execute(stmt) != 0) return fail();

  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
  // No metadata means no result set, as after an update or insert. The counts are read before the
  // handle is closed.
  if (meta == nullptr) {
    out.affected = static_cast<int64_t>(mysql_stmt_affected_rows(stmt));
    out.insert_id = static_cast<int64_t>(mysql_stmt_insert_id(stmt));
    mysql_stmt_close(stmt);
    return true;
  }
  const unsigned n = mysql_num_fields(meta);
  const MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  std::vector<ColumnBuffer> columns(n);
  std::vector<MYSQL_BIND> results(n);
  out.columns.resize(n);
  for (unsigned c = 0; c < n; ++c) {
    out.columns[c].assign(fields[c].name, fields[c].name_length);
    ColumnBuffer& col = columns[c];
    MYSQL_BIND& b = results[c];
    b = MYSQL_BIND{};
    b.is_null = &col.is_null;
    b.error = &col.error;
    b.length = &col.length;
    switch (fields[c].type) {
      case MYSQL_TYPE_TINY:
      case MYSQL_TYPE_SHORT:
      case MYSQL_TYPE_INT24:
      case MYSQL_TYPE_LONG:
      case MYSQL_TYPE_LONGLONG:
      case MYSQL_TYPE_YEAR:
        col.type = MYSQL_TYPE_LONGLONG;
        b.buffer = &col.i;
        break;
      case MYSQL_TYPE_FLOAT:
        col.type = MYSQL_TYPE_FLOAT;
        b.buffer = &col.f;
        break;
      case MYSQL_TYPE_DOUBLE:
        col.type = MYSQL_TYPE_DOUBLE;
        b.buffer = &col.d;
        break;
      default:
        if (IsTemporal(fields[c].type)) {
          col.type = fields[c].type;
          b.buffer = &col.t;
          b.buffer_length = sizeof(MYSQL_TIME);
        } else {
          col.type = MYSQL_TYPE_STRING;
          col.text.resize(kTextBuffer);
          b.buffer = col.text.data();
          b.buffer_length = col.text.size();
        }
    }
    b.buffer_type = col.type;
  }
  // The field descriptions belong to the metadata, so it can be freed only after the loop that
  // reads names and types.
  mysql_free_result(meta);
  if (mysql_stmt_bind_result(stmt, results.data()) != 0) return fail();
  for (;;) {
    const int rc = mysql_stmt_fetch(stmt);
    if (rc == MYSQL_NO_DATA) break;
    // Only 1 is an error. A truncated fetch also returns a nonzero code, but it carries on, since
    // the length test below deals with long text.
    if (rc == 1) return fail();
    std::vector<SqlCell>& row = out.rows.emplace_back(n);
    for (unsigned c = 0; c < n; ++c) {
      ColumnBuffer& col = columns[c];
      SqlCell& cell = row[c];
      cell.null = col.is_null != 0;
      // The buffers still hold the values of an earlier row when a column is NULL, so nothing is
      // copied and the cell keeps its defaults.
      if (cell.null) continue;
      switch (col.type) {
        case MYSQL_TYPE_LONGLONG:
          cell.i = col.i;
          break;
        case MYSQL_TYPE_FLOAT:
          cell.d = col.f;
          break;
        case MYSQL_TYPE_DOUBLE:
          cell.d = col.d;
          break;
        case MYSQL_TYPE_STRING:
          // The length reported is the full one. For a text of 300 bytes the 256-byte buffer is
          // too small, so the cell grows to 300 and the column is fetched again, through a copy of
          // the bind so that later rows still land in the shared buffer.
          if (col.length > col.text.size()) {
            cell.text.resize(col.length);
            MYSQL_BIND whole = results[c];
            unsigned long length = 0;
            whole.buffer = cell.text.data();
            whole.buffer_length = cell.text.size();
            whole.length = &length;
            if (mysql_stmt_fetch_column(stmt, &whole, c, 0) != 0) return fail();
          } else {
            cell.text.assign(col.text.data(), col.length);
          }
          break;
        default:
          cell.text = TimeText(col.t);
      }
    }
  }
  mysql_stmt_free_result(stmt);
  mysql_stmt_close(stmt);
  return true;
}

}  // namespace corvex::bench
