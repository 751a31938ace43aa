// Condition-map queries and record writes of the relational store handle:
// statements built by statements.h, run through the execution layer.
#include "lib/common/line_logger.h"
#include "lib/mysql/mysql.h"
#include "lib/mysql/statements.h"

namespace corvex::mysql {

using common::Println;

// Logs the statement before running it, so the log shows the text and arguments of a query that
// then fails. Paging needs `start` >= 0 and `pageSize` > 0; otherwise the whole result comes back.
std::optional<Rows> Mysql::Find(std::string_view tableName, const common::Map& query,
                                std::string_view fields, std::string_view order, int64_t start,
                                int64_t pageSize) {
  Statement s = BuildFind(tableName, query, fields, order, start, pageSize);
  Println(s.text, s.args);
  return SelectBySql(s.text, s.args);
}

// Asks Find for one row at most ("limit 0,1"). No match and a failed query both answer nullopt, so
// a caller who must tell them apart has to use Find. When several rows match, `order` decides
// which one is returned; with no order the server picks.
std::optional<Row> Mysql::FindOne(std::string_view tableName, const common::Map& query,
                                  std::string_view fields, std::string_view order) {
  std::optional<Rows> rows = Find(tableName, query, fields, order, 0, 1);
  if (!rows || rows->size() != 1) return std::nullopt;
  return std::move(rows->front());
}

// Understands the same condition maps as Find, as both builders go through AppendConditions.
int64_t Mysql::Count(std::string_view tableName, const common::Map& query) {
  Statement s = BuildCount(tableName, query);
  Println(s.text, s.args);
  return CountBySql(s.text, s.args);
}

// `data` is not const because InsertByTx may change an entry of it.
int64_t Mysql::Insert(std::string_view tableName, common::Map& data) {
  return InsertByTx(nullptr, tableName, data);
}

int64_t Mysql::InsertByTx(Tx* tx, std::string_view tableName, common::Map& data) {
  // Order rows never keep the buyer's nickname; the caller's map shows that.
  if (tableName == "dataexport_order") {
    // This has to come before BuildInsert, which copies the values into the arguments: the blank
    // is then what gets logged and stored. A map without the key is left alone, so no column is
    // added to the statement.
    if (auto it = data.find("user_nickname"); it != data.end()) it->second = "";
  }
  Statement s = BuildInsert(tableName, data);
  Println("mysql", s.text, s.args);
  return InsertBySqlByTx(tx, s.text, s.args);
}

int64_t Mysql::InsertBySql(std::string_view q, const Args& args) {
  return InsertBySqlByTx(nullptr, q, args);
}

// Answers -1 for a failed statement. 0 is a success: the server reports it when the insert
// generated no auto-increment id.
int64_t Mysql::InsertBySqlByTx(Tx* tx, std::string_view q, const Args& args) {
  std::optional<ExecResult> result = ExecBySqlByTx(tx, q, args);
  return result ? result->last_insert_id : -1;
}

bool Mysql::Update(std::string_view tableName, const common::Map& query,
                   const common::Map& update) {
  return UpdateByTx(nullptr, tableName, query, update);
}

// Succeeds when the statement ran, even if it changed no row (0 affected). An empty `query` leaves
// nothing after "where", which the server rejects as a syntax error, so the answer is false and no
// row changes.
bool Mysql::UpdateByTx(Tx* tx, std::string_view tableName, const common::Map& query,
                       const common::Map& update) {
  Statement s = BuildUpdate(tableName, query, update);
  Println(s.text, s.args);
  return UpdateOrDeleteBySqlByTx(tx, s.text, s.args) >= 0;
}

bool Mysql::Delete(std::string_view tableName, const common::Map& query) {
  return DeleteByTx(nullptr, tableName, query);
}

// Unlike UpdateByTx this needs at least one affected row: deleting an id that does not exist
// answers false, just as a failed statement does.
bool Mysql::DeleteByTx(Tx* tx, std::string_view tableName, const common::Map& query) {
  Statement s = BuildDelete(tableName, query);
  Println(s.text, s.args);
  return UpdateOrDeleteBySqlByTx(tx, s.text, s.args) > 0;
}

int64_t Mysql::UpdateOrDeleteBySql(std::string_view q, const Args& args) {
  return UpdateOrDeleteBySqlByTx(nullptr, q, args);
}

int64_t Mysql::UpdateOrDeleteBySqlByTx(Tx* tx, std::string_view q, const Args& args) {
  std::string error;
  std::optional<ExecResult> result = ExecBySqlByTx(tx, q, args, &error);
  if (!result) {
    // The execution layer may have logged the same error already, so a failure can show twice in
    // the log.
    Println(error);
    return -1;
  }
  return result->affected_rows;
}

// Drops the row count, so a caller learns of a failure only from the log; UpdateBathByTx returns
// -1 for it.
void Mysql::UpdateBath(std::string_view tableName, const std::vector<std::string>& fields,
                       const std::vector<Args>& array) {
  UpdateBathByTx(nullptr, tableName, fields, array);
}

// Each entry of `array` is one row: the key first, then the new values in the order of `fields`.
// The statement itself is not logged here, unlike in UpdateByTx.
int64_t Mysql::UpdateBathByTx(Tx* tx, std::string_view tableName,
                              const std::vector<std::string>& fields,
                              const std::vector<Args>& array) {
  Statement s = BuildUpdateBath(tableName, fields, array);
  return UpdateOrDeleteBySqlByTx(tx, s.text, s.args);
}

// `values` is one flat list, row after row: fields {a, b} with values {1, 2, 3, 4} write the rows
// (1, 2) and (3, 4). Answers the affected rows and the last insert id, which for several new rows
// is the id of the first, or -1 for both on failure.
std::pair<int64_t, int64_t> Mysql::insertOrReplaceBatchByTx(Tx* tx, std::string_view tp,
                                                            std::string_view afterInsert,
                                                            std::string_view tableName,
                                                            const std::vector<std::string>& fields,
                                                            const Args& values) {
  std::string q = BuildInsertOrReplaceBatch(tp, afterInsert, tableName, fields, values.size());
  std::optional<ExecResult> result = ExecBySqlByTx(tx, q, values);
  if (!result) return {-1, -1};
  return {result->affected_rows, result->last_insert_id};
}

std::pair<int64_t, int64_t> Mysql::InsertBatch(std::string_view tableName,
                                               const std::vector<std::string>& fields,
                                               const Args& values) {
  return insertOrReplaceBatchByTx(nullptr, "INSERT", "", tableName, fields, values);
}

std::pair<int64_t, int64_t> Mysql::InsertBatchByTx(Tx* tx, std::string_view tableName,
                                                   const std::vector<std::string>& fields,
                                                   const Args& values) {
  return insertOrReplaceBatchByTx(tx, "INSERT", "", tableName, fields, values);
}

// Rows that clash with a unique key are skipped and not counted as affected.
std::pair<int64_t, int64_t> Mysql::InsertIgnoreBatch(std::string_view tableName,
                                                     const std::vector<std::string>& fields,
                                                     const Args& values) {
  return insertOrReplaceBatchByTx(nullptr, "INSERT", "IGNORE", tableName, fields, values);
}

std::pair<int64_t, int64_t> Mysql::InsertIgnoreBatchByTx(Tx* tx, std::string_view tableName,
                                                         const std::vector<std::string>& fields,
                                                         const Args& values) {
  return insertOrReplaceBatchByTx(tx, "INSERT", "IGNORE", tableName, fields, values);
}

// REPLACE deletes a clashing row before inserting the new one, so one replaced row counts as two
// affected and gets a new auto-increment id unless the id is among `fields`.
std::pair<int64_t, int64_t> Mysql::ReplaceBatch(std::string_view tableName,
                                                const std::vector<std::string>& fields,
                                                const Args& values) {
  return insertOrReplaceBatchByTx(nullptr, "REPLACE", "", tableName, fields, values);
}

std::pair<int64_t, int64_t> Mysql::ReplaceBatchByTx(Tx* tx, std::string_view tableName,
                                                    const std::vector<std::string>& fields,
                                                    const Args& values) {
  return insertOrReplaceBatchByTx(tx, "REPLACE", "", tableName, fields, values);
}

}  // namespace corvex::mysql
