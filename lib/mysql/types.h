// Values exchanged with callers of the relational layer.
#pragma once

#include <cstdint>
#include <vector>

#include "lib/common/value.h"

namespace corvex::mysql {

// Bound in order to the "?" placeholders of a statement. Args is the same
// type as common::List: write Args{Value(list)} to pass a list as one value,
// since a braced {list} argument copies the list's elements instead.
using Args = std::vector<common::Value>;
// Column name (as the statement names it) to value.
using Row = common::Map;
// Rows of one result in server order.
using Rows = std::vector<Row>;

// What executing a statement yields.
struct ExecResult {
  int64_t last_insert_id = 0;
  int64_t affected_rows = 0;
};

}  // namespace corvex::mysql
