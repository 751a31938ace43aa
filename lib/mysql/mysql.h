// The relational store handle: a pooled connection to one MySQL database and
// the statements the service runs on it.
//
// Every statement is a server-side prepared statement with bound values,
// prepared, run and closed within one call. Failures never throw: each writes
// one log line (the standard line logger) and answers with the failure result
// of its kind (null rows, -1, no). Callers fill the fields, call Init once and
// then share the handle between threads: the pool is the only shared state.
// Rows come back as maps with 64-bit integers, floats, texts and nulls.
//
// "ByTx" forms run inside the given transaction (see ExecTx) and behave as
// their twins when it is null.
//
// Suspends the calling task (lib/task) while it waits for a pooled connection
// or for the server: Init (its ping), every statement function below and
// ExecTx; QueryCount only when its text holds count(*). Stats never waits.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/mysql/pool.h"
#include "lib/mysql/types.h"

namespace corvex::mysql {

class Tx;

class Mysql {
 public:
  std::string Address, UserName, PassWord, DBName;
  std::shared_ptr<Pool> DB;  // set by Init; null before or when the address is unusable
  int64_t MaxOpenConns = 0, MaxIdleConns = 0;

  // Applies the defaults (30 open, 6 idle), opens the pool (utf8mb4, 4 h
  // connection lifetime) and pings once. Failures are logged only: later
  // calls connect on demand.
  void Init();

  // Connection and statement execution.
  std::optional<ExecResult> ExecBySql(std::string_view q, const Args& args,
                                      std::string* error = nullptr);
  std::optional<ExecResult> ExecBySqlByTx(Tx* tx, std::string_view q, const Args& args,
                                          std::string* error = nullptr);
  // All rows, or with bath > 0 (and an `f`) every row through `f` in lists of
  // `bath` (the last one shorter) and an empty list back; `f` runs on the
  // calling thread. Null on failure; a row read that breaks off keeps the rows
  // read before it.
  std::optional<Rows> Select(int64_t bath, const std::function<void(Rows)>& f, Tx* tx,
                             std::string_view q, const Args& args);
  std::optional<Rows> SelectBySql(std::string_view q, const Args& args);
  std::optional<Rows> SelectBySqlByTx(Tx* tx, std::string_view q, const Args& args);
  std::optional<Rows> Query(std::string_view query, const Args& args);
  void SelectByBath(int64_t bath, const std::function<void(Rows)>& f, std::string_view q,
                    const Args& args);
  void SelectByBathByTx(int64_t bath, const std::function<void(Rows)>& f, Tx* tx,
                        std::string_view q, const Args& args);
  // The first row's single column as an integer; -1 on failure or no row.
  int64_t CountBySql(std::string_view q, const Args& args);
  // CountBySql for texts that contain count(*) in any letter case; otherwise
  // a message on standard output and -1, without contacting the server.
  int64_t QueryCount(std::string_view query, const Args& args);
  // Runs `f` in a transaction: commits when it answers yes, rolls back when
  // it answers no. Yes only after a successful commit.
  bool ExecTx(std::string_view msg, const std::function<bool(Tx&)>& f);

  // Condition-map queries (operators: see statements.h).
  std::optional<Rows> Find(std::string_view tableName, const common::Map& query,
                           std::string_view fields, std::string_view order, int64_t start,
                           int64_t pageSize);
  // The first row only when exactly one came back from a limit of 0,1.
  std::optional<Row> FindOne(std::string_view tableName, const common::Map& query,
                             std::string_view fields, std::string_view order);
  int64_t Count(std::string_view tableName, const common::Map& query);

  // Record writes. Insert blanks "user_nickname" of a dataexport_order row in
  // the caller's map; it answers the new automatic id (0 without one).
  int64_t Insert(std::string_view tableName, common::Map& data);
  int64_t Insert(std::string_view tableName, common::Map&& data) { return Insert(tableName, data); }
  int64_t InsertByTx(Tx* tx, std::string_view tableName, common::Map& data);
  int64_t InsertBySql(std::string_view q, const Args& args);
  int64_t InsertBySqlByTx(Tx* tx, std::string_view q, const Args& args);
  // Yes when the statement ran, even if it changed no row.
  bool Update(std::string_view tableName, const common::Map& query, const common::Map& update);
  bool UpdateByTx(Tx* tx, std::string_view tableName, const common::Map& query,
                  const common::Map& update);
  // Yes only when at least one row was deleted.
  bool Delete(std::string_view tableName, const common::Map& query);
  bool DeleteByTx(Tx* tx, std::string_view tableName, const common::Map& query);
  // Rows changed (not merely matched) or deleted; -1 on failure.
  int64_t UpdateOrDeleteBySql(std::string_view q, const Args& args);
  int64_t UpdateOrDeleteBySqlByTx(Tx* tx, std::string_view q, const Args& args);
  void UpdateBath(std::string_view tableName, const std::vector<std::string>& fields,
                  const std::vector<Args>& array);
  int64_t UpdateBathByTx(Tx* tx, std::string_view tableName, const std::vector<std::string>& fields,
                         const std::vector<Args>& array);
  // (affected rows, first new id); (-1, -1) on failure. `values` holds the
  // rows one after another, fields.size() values each.
  std::pair<int64_t, int64_t> InsertBatch(std::string_view tableName,
                                          const std::vector<std::string>& fields,
                                          const Args& values);
  std::pair<int64_t, int64_t> InsertBatchByTx(Tx* tx, std::string_view tableName,
                                              const std::vector<std::string>& fields,
                                              const Args& values);
  std::pair<int64_t, int64_t> InsertIgnoreBatch(std::string_view tableName,
                                                const std::vector<std::string>& fields,
                                                const Args& values);
  std::pair<int64_t, int64_t> InsertIgnoreBatchByTx(Tx* tx, std::string_view tableName,
                                                    const std::vector<std::string>& fields,
                                                    const Args& values);
  std::pair<int64_t, int64_t> ReplaceBatch(std::string_view tableName,
                                           const std::vector<std::string>& fields,
                                           const Args& values);
  std::pair<int64_t, int64_t> ReplaceBatchByTx(Tx* tx, std::string_view tableName,
                                               const std::vector<std::string>& fields,
                                               const Args& values);

  // Pool counters for metrics; all zero before Init.
  PoolStats Stats() const;

 private:
  std::pair<int64_t, int64_t> insertOrReplaceBatchByTx(Tx* tx, std::string_view tp,
                                                       std::string_view afterInsert,
                                                       std::string_view tableName,
                                                       const std::vector<std::string>& fields,
                                                       const Args& values);
};

}  // namespace corvex::mysql
