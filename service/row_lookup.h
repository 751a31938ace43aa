// Reading rows of the relational store: one column of a row, and the single
// row whose id column holds a given value.
//
// FindOneBy suspends the calling task while the store answers; RowValue never
// waits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/common/value.h"
#include "lib/mysql/mysql.h"

namespace corvex::service {

// The value of column `name`, or the absent value when the row has none.
inline const common::Value& RowValue(const common::Map& row, std::string_view name) {
  static const common::Value kAbsent;
  const auto it = row.find(name);
  return it == row.end() ? kAbsent : it->second;
}

// The first row of table_name whose column_name equals id (all columns, no
// ordering); nothing when no row came back, the query failed, or the row has
// no columns.
inline std::optional<common::Map> FindOneBy(mysql::Mysql& db, std::string_view table_name,
                                            std::string_view column_name, int64_t id) {
  std::optional<common::Map> row =
      db.FindOne(table_name, common::Map{{std::string(column_name), id}}, "", "");
  if (row && row->empty()) return std::nullopt;
  return row;
}

}  // namespace corvex::service
