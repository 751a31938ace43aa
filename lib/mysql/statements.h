// Statement texts with "?" placeholders and their bound values, built from
// condition maps, value maps and batch rows. Pure functions: no I/O, no
// state, safe from any thread.
//
// Table names, column names, `fields` and `order` are trusted texts of the
// calling code and go into the text unchanged; every value goes into `args`.
// Map entries are visited in the map's (sorted) order; clauses and values
// always pair up: the n-th "?" is bound to args[n].
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/mysql/types.h"

namespace corvex::mysql {

struct Statement {
  std::string text;
  Args args;
};

// The condition grammar of selects and counts, appended to `clauses` (joined
// with " and ") and `args`. An entry whose value is a map is an operator map:
// "ne" gives col!=?, "notin" col!=? per element, "in" col in (?,...) (an
// empty list adds nothing; a single value reads as a list of one; other keys
// are ignored). The exact texts "$isNull" and "$isNotNull" give col is null
// and col is not null. Any other value gives col=?.
void AppendConditions(const common::Map& query, std::string& clauses, Args& args);

// select <fields or *> from <table>[ where ...][ order by <order>]
// [ limit <start>,<pageSize>] (the limit when start >= 0 and pageSize > 0).
Statement BuildFind(std::string_view tableName, const common::Map& query, std::string_view fields,
                    std::string_view order, int64_t start, int64_t pageSize);

// select count(1) as count from <table>[ where ...]
Statement BuildCount(std::string_view tableName, const common::Map& query);

// INSERT INTO <table> (<cols>) VALUES (<?s>), one column per entry of `data`.
Statement BuildInsert(std::string_view tableName, const common::Map& data);

// update <table> set c=?,... where k=? and ...: plain equality conditions,
// update values bound before condition values.
Statement BuildUpdate(std::string_view tableName, const common::Map& query,
                      const common::Map& update);

// delete from <table> where k=? and ...: plain equality conditions.
Statement BuildDelete(std::string_view tableName, const common::Map& query);

// One update of several rows picked by their key (fields[0], element 0 of
// each row): update t set a=case id when ? then ? ... end,... where id in
// (?,...). A row shorter than the first binds null for its missing values.
Statement BuildUpdateBath(std::string_view tableName, const std::vector<std::string>& fields,
                          const std::vector<Args>& array);

// "<tp> <afterInsert> INTO <table> (<fields>) VALUES (?,..),..." with
// value_count / fields.size() row placeholders (a remainder is dropped; an
// empty afterInsert leaves two blanks before INTO).
std::string BuildInsertOrReplaceBatch(std::string_view tp, std::string_view afterInsert,
                                      std::string_view tableName,
                                      const std::vector<std::string>& fields, size_t value_count);

}  // namespace corvex::mysql
