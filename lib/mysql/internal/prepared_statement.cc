/*
 * Runs one statement through the client's prepared-statement calls: binds arguments by pointer,
 * executes, then turns fetched columns into Values. The order is Prepare, Execute, StartResult,
 * then NextRow or NextValues until false; a statement run only for its effect stops at Execute and
 * exec_result. StartResult chooses a buffer for each column, Fetch fills the buffers, and ValueOf
 * reads them. The binds hold raw pointers into columns_, so whatever moves a buffer must bind
 * again before the next fetch.
 */
#include "lib/mysql/internal/prepared_statement.h"

#include <algorithm>
#include <limits>
#include <numeric>

#include "lib/mysql/internal/nonblocking.h"

namespace corvex::mysql::internal {
namespace {

using common::Kind;
using common::Value;

// Initial buffer of a text column; longer values grow it once, for the rows
// that follow too.
constexpr unsigned long kMinTextBuffer = 16;
// Caps the first buffer, because a column's declared length can be huge: 5 gives 16 bytes, 20
// gives 20, and a LONGTEXT gives 1024.
constexpr unsigned long kMaxTextBuffer = 1024;

// The wording of the platform's other services for a value that cannot be
// bound, so that log lines read the same everywhere.
std::string UnsupportedArgument(size_t index, const Value& v) {
  const char* type = "";
  switch (v.kind()) {
    case Kind::kList:
      type = "[]interface {}, a slice";
      break;
    case Kind::kMap:
      type = "map[string]interface {}, a map";
      break;
    default:
      // Execute calls this only for lists, maps and object ids, so the default case stands for the
      // last of these.
      type = "primitive.ObjectID, a array";
      break;
  }
  return "sql: converting argument $" + std::to_string(index + 1) + " type: unsupported type " +
         type;
}

bool IsTemporal(enum_field_types type) {
  switch (type) {
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIME2:
    case MYSQL_TYPE_DATETIME2:
    case MYSQL_TYPE_TIMESTAMP2:
      return true;
    default:
      return false;
  }
}

// The type a temporal column is fetched as.
enum_field_types TemporalBindType(enum_field_types type) {
  // FormatTemporal compares only with MYSQL_TYPE_TIME and MYSQL_TYPE_DATE, so an unmapped TIME2
  // would be written out as a date with a time.
  switch (type) {
    case MYSQL_TYPE_NEWDATE:
      return MYSQL_TYPE_DATE;
    case MYSQL_TYPE_TIME2:
      return MYSQL_TYPE_TIME;
    case MYSQL_TYPE_DATETIME2:
      return MYSQL_TYPE_DATETIME;
    case MYSQL_TYPE_TIMESTAMP2:
      return MYSQL_TYPE_TIMESTAMP;
    default:
      return type;
  }
}

// Appends v in decimal, zero-padded to at least `width` digits.
void AppendPadded(std::string& out, unsigned long v, int width) {
  char digits[24];
  int n = 0;
  // Collects digits lowest first, to be emitted in reverse: 7 with width 2 is stored as '7', '0'
  // and comes out as "07". The body runs at least once, so zero still yields a digit.
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n < width) digits[n++] = '0';
  while (n > 0) out.push_back(digits[--n]);
}

// MySQL's usual text form: DATE YYYY-MM-DD, TIME [-]hh:mm:ss (hours past 99
// in full), DATETIME/TIMESTAMP YYYY-MM-DD hh:mm:ss, with as many fraction
// digits as the column declares. Written digit by digit: a listing formats
// a few of these per row, and printf's format parsing was a tenth of its CPU.
std::string FormatTemporal(enum_field_types type, unsigned int decimals, const MYSQL_TIME& t) {
  std::string out;
  out.reserve(32);
  if (type == MYSQL_TYPE_TIME) {
    if (t.neg) out.push_back('-');
    // Days are folded into the hours: day 2 with hour 3 gives 51.
    AppendPadded(out, static_cast<unsigned long>(t.day) * 24 + t.hour, 2);
  } else {
    AppendPadded(out, t.year, 4);
    out.push_back('-');
    AppendPadded(out, t.month, 2);
    out.push_back('-');
    AppendPadded(out, t.day, 2);
    if (type == MYSQL_TYPE_DATE) return out;
    out.push_back(' ');
    AppendPadded(out, t.hour, 2);
  }
  out.push_back(':');
  AppendPadded(out, t.minute, 2);
  out.push_back(':');
  AppendPadded(out, t.second, 2);
  if (decimals >= 1 && decimals <= 6) {
    std::string fraction;
    // Padding to six digits before the cut keeps leading zeros: 45000 microseconds with 3 decimals
    // becomes "045000", then "045". Extra digits are dropped, not rounded.
    AppendPadded(fraction, t.second_part % 1000000, 6);
    out.push_back('.');
    out.append(fraction, 0, decimals);
  }
  return out;
}

}  // namespace

PreparedStatement::~PreparedStatement() {
  if (stmt_ == nullptr) return;
  // Unread rows of an unbuffered result are drained here, so that the
  // connection goes back in a usable state (or is known to be broken).
  if (mysql_stmt_field_count(stmt_) > 0 && StmtFreeResult(stmt_) != 0) {
    conn_.MarkBroken();
  }
  // Closing comes after the result is freed, and runs even when that failed, because the handle
  // itself must still be released.
  if (StmtClose(stmt_) != 0) conn_.MarkBroken();
}

// Copies the error out of the statement handle, lets the connection judge the number, and returns
// false so that callers can return the call itself.
bool PreparedStatement::FailStatement() {
  error_ = mysql_stmt_error(stmt_);
  error_number_ = mysql_stmt_errno(stmt_);
  conn_.NoteError(error_number_);
  return false;
}

bool PreparedStatement::Prepare(std::string_view q) {
  stmt_ = mysql_stmt_init(conn_.get());
  if (stmt_ == nullptr) {
    // Without a statement handle the error can only be read from the connection, so FailStatement
    // does not fit here.
    error_ = mysql_error(conn_.get());
    error_number_ = mysql_errno(conn_.get());
    conn_.NoteError(error_number_);
    return false;
  }
  if (StmtPrepare(stmt_, q.data(), q.size()) != 0) return FailStatement();
  return true;
}

// The binds point into `args`, widened_floats_ and bools_. Both vectors get their full size before
// the loop, since growing them inside it would move elements already bound.
bool PreparedStatement::Execute(const Args& args) {
  size_t n = args.size();
  param_binds_.assign(n, MYSQL_BIND{});
  widened_floats_.assign(n, 0);
  bools_.assign(n, 0);
  for (size_t i = 0; i < n; ++i) {
    MYSQL_BIND& b = param_binds_[i];
    const Value& v = args[i];
    switch (v.kind()) {
      case Kind::kNull:
        b.buffer_type = MYSQL_TYPE_NULL;
        break;
      case Kind::kBool:
        bools_[i] = *v.bool_if() ? 1 : 0;
        b.buffer_type = MYSQL_TYPE_TINY;
        b.buffer = &bools_[i];
        break;
      case Kind::kInt:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        // The cast is needed because MYSQL_BIND has one non-const buffer pointer for both
        // directions; the client only reads parameter buffers.
        b.buffer = const_cast<int64_t*>(v.int_if());
        break;
      case Kind::kInt64:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = const_cast<int64_t*>(&v.int64_if()->value);
        break;
      case Kind::kUint:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = const_cast<uint64_t*>(v.uint_if());
        b.is_unsigned = 1;
        break;
      case Kind::kFloat32:
        // Sent widened, as the platform's other services send 32-bit floats.
        widened_floats_[i] = *v.float32_if();
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &widened_floats_[i];
        break;
      case Kind::kFloat64:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = const_cast<double*>(v.float64_if());
        break;
      case Kind::kString: {
        const std::string& s = *v.string_if();
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(s.data());
        // The size is passed explicitly, so a text with zero bytes inside is sent whole.
        b.buffer_length = s.size();
        break;
      }
      case Kind::kBytes: {
        const std::string& s = v.bytes_if()->data;
        b.buffer_type = MYSQL_TYPE_BLOB;
        b.buffer = const_cast<char*>(s.data());
        b.buffer_length = s.size();
        break;
      }
      case Kind::kDate:
        // A date travels as its integer count of milliseconds, not as a MySQL temporal type.
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = const_cast<int64_t*>(&v.date_if()->unix_millis);
        break;
      case Kind::kList:
      case Kind::kMap:
      case Kind::kObjectId:
        error_ = UnsupportedArgument(i, v);
        return false;
    }
  }
  // Must precede the bind: mysql_stmt_bind_param takes no array size and reads as many binds as
  // the statement has parameters, so too few arguments would make it read past the end.
  unsigned long want = mysql_stmt_param_count(stmt_);
  if (want != n) {
    error_ = "sql: expected " + std::to_string(want) + " arguments, got " + std::to_string(n);
    return false;
  }
  if (n > 0 && mysql_stmt_bind_param(stmt_, param_binds_.data()) != 0) return FailStatement();
  if (StmtExecute(stmt_) != 0) return FailStatement();
  return true;
}

ExecResult PreparedStatement::exec_result() const {
  // A statement that produced rows reports neither an id nor affected rows.
  if (mysql_stmt_field_count(stmt_) > 0) return ExecResult{};
  return ExecResult{static_cast<int64_t>(mysql_stmt_insert_id(stmt_)),
                    static_cast<int64_t>(mysql_stmt_affected_rows(stmt_))};
}

bool PreparedStatement::StartResult() {
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt_);
  if (meta == nullptr) {
    // Null metadata means either a failure or a statement without a result set, and the error
    // number tells which. In the second case columns_ stays empty and Fetch ends at once.
    if (mysql_stmt_errno(stmt_) != 0) return FailStatement();
    return true;
  }
  unsigned int n = mysql_num_fields(meta);
  const MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  columns_.resize(n);
  for (unsigned int i = 0; i < n; ++i) {
    const MYSQL_FIELD& f = fields[i];
    Column& c = columns_[i];
    c.name.assign(f.name, f.name_length);
    c.type = f.type;
    c.is_unsigned = (f.flags & UNSIGNED_FLAG) != 0;
    c.decimals = f.decimals;
    switch (f.type) {
      case MYSQL_TYPE_TINY:
      case MYSQL_TYPE_SHORT:
      case MYSQL_TYPE_INT24:
      case MYSQL_TYPE_LONG:
      case MYSQL_TYPE_LONGLONG:
      case MYSQL_TYPE_YEAR:
        // Every integer width is fetched as 64 bits, with the client widening the value, so
        // ValueOf needs a single integer case.
        c.read = Read::kInt;
        break;
      case MYSQL_TYPE_FLOAT:
        c.read = Read::kFloat;
        break;
      case MYSQL_TYPE_DOUBLE:
        c.read = Read::kDouble;
        break;
      default:
        if (IsTemporal(f.type)) {
          c.read = Read::kTime;
          c.type = TemporalBindType(f.type);
        } else {
          c.read = Read::kText;
          c.text.resize(std::clamp<unsigned long>(f.length, kMinTextBuffer, kMaxTextBuffer));
        }
        break;
    }
  }
  mysql_free_result(meta);

  row_order_.resize(n);
  std::iota(row_order_.begin(), row_order_.end(), size_t{0});
  // The sort must be stable so that equal names stay in column order. For columns b, a, b it gives
  // 1, 0, 2; the reverse pass below keeps 2 and 1, leaving 1, 2: a, then the later b.
  std::stable_sort(row_order_.begin(), row_order_.end(),
                   [&](size_t a, size_t b) { return columns_[a].name < columns_[b].name; });
  // A later column of the same name replaces an earlier one: keep the last.
  auto last_of_each = std::unique(row_order_.rbegin(), row_order_.rend(), [&](size_t a, size_t b) {
    return columns_[a].name == columns_[b].name;
  });
  row_order_.erase(row_order_.begin(), last_of_each.base());

  BindResult();
  if (mysql_stmt_bind_result(stmt_, result_binds_.data()) != 0) return FailStatement();
  return true;
}

// Rebuilds every bind from columns_, so it can run again after text buffers have moved. The client
// writes the null flag, truncation flag and full length of each value back into its Column.
void PreparedStatement::BindResult() {
  result_binds_.assign(columns_.size(), MYSQL_BIND{});
  for (size_t i = 0; i < columns_.size(); ++i) {
    Column& c = columns_[i];
    MYSQL_BIND& b = result_binds_[i];
    b.is_null = &c.is_null;
    b.error = &c.error;
    b.length = &c.length;
    switch (c.read) {
      case Read::kInt:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &c.scalar.i;
        b.is_unsigned = c.is_unsigned;
        break;
      case Read::kFloat:
        b.buffer_type = MYSQL_TYPE_FLOAT;
        b.buffer = &c.scalar.f;
        break;
      case Read::kDouble:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &c.scalar.d;
        break;
      case Read::kTime:
        b.buffer_type = c.type;
        b.buffer = &c.scalar.t;
        b.buffer_length = sizeof(MYSQL_TIME);
        break;
      case Read::kText:
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = c.text.data();
        b.buffer_length = c.text.size();
        break;
    }
  }
}

bool PreparedStatement::Fetch() {
  if (columns_.empty()) return false;
  int rc = StmtFetch(stmt_);
  // error_ is left untouched here, which is how callers tell the end of the rows from a failure.
  if (rc == MYSQL_NO_DATA) return false;
  if (rc == 1) return FailStatement();
  // A text longer than its buffer arrives cut short: fetch it again whole
  // into a grown buffer, which later rows use too.
  bool grown = false;
  for (size_t i = 0; i < columns_.size(); ++i) {
    Column& c = columns_[i];
    // The client reports the full length even when it cuts the value: 3000 bytes in a 1024-byte
    // buffer set length to 3000, and the buffer grows to that. A truncation code from StmtFetch
    // therefore passes the checks above.
    if (c.read != Read::kText || c.is_null || c.length <= c.text.size()) continue;
    c.text.resize(c.length);
    // Works on a copy with its own length variable, so c.length keeps the value that ValueOf
    // reads.
    MYSQL_BIND b = result_binds_[i];
    unsigned long length = 0;
    b.buffer = c.text.data();
    b.buffer_length = c.text.size();
    b.length = &length;
    if (mysql_stmt_fetch_column(stmt_, &b, static_cast<unsigned int>(i), 0) != 0) {
      return FailStatement();
    }
    grown = true;
  }
  if (grown) {
    // Resizing may have moved the text, and the client still holds the old addresses; without a
    // new bind the next fetch would write to freed memory.
    BindResult();
    if (mysql_stmt_bind_result(stmt_, result_binds_.data()) != 0) return FailStatement();
  }
  return true;
}

Value PreparedStatement::ValueOf(const Column& c) const {
  if (c.is_null) return Value();
  switch (c.read) {
    case Read::kInt:
      // The 64 bits are read as signed, so a large unsigned value shows up negative:
      // 18446744073709551615 is seen as -1.
      if (c.is_unsigned && c.scalar.i < 0) {
        // An unsigned BIGINT beyond the signed range arrives as its text.
        return Value(std::to_string(static_cast<uint64_t>(c.scalar.i)));
      }
      return Value(c.scalar.i);
    case Read::kFloat:
      return Value(c.scalar.f);
    case Read::kDouble:
      return Value(c.scalar.d);
    case Read::kTime:
      return Value(FormatTemporal(c.type, c.decimals, c.scalar.t));
    case Read::kText:
      // Uses the length of this value, not the buffer size, since the buffer may still hold bytes
      // of a longer earlier row.
      return Value(std::string(c.text.data(), c.length));
  }
  return Value();
}

bool PreparedStatement::NextRow(Row& row) {
  // Clearing first also makes a row that the caller has moved from, as Select does, usable again.
  row.clear();
  if (!Fetch()) return false;
  for (size_t i : row_order_) {
    const Column& c = columns_[i];
    // row_order_ is sorted by name without duplicates, so each entry belongs at the end and the
    // hint spares a search.
    row.emplace_hint(row.end(), c.name, ValueOf(c));
  }
  return true;
}

// Unlike NextRow, keeps columns that share a name, so the number of values equals the column
// count, which CountBySql checks.
bool PreparedStatement::NextValues(std::vector<Value>& values) {
  values.clear();
  if (!Fetch()) return false;
  for (const Column& c : columns_) values.push_back(ValueOf(c));
  return true;
}

}  // namespace corvex::mysql::internal
