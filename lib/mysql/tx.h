// An open transaction: one pooled connection on which START TRANSACTION ran.
//
// Made only by Mysql::ExecTx, which commits or rolls back. If the transaction
// function leaves by an exception, the destructor rolls back; in every case
// the connection goes back to the pool. Belongs to one thread at a time.
//
// The destructor's rollback, when there is one, suspends the calling task
// until the server has answered.
#pragma once

#include "lib/mysql/pool.h"

namespace corvex::mysql {

namespace internal {
struct TxAccess;
}  // namespace internal

class Tx {
 public:
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

 private:
  friend class Mysql;
  friend struct internal::TxAccess;
  explicit Tx(PooledConn conn) : conn_(std::move(conn)) {}

  PooledConn conn_;
  bool finished_ = false;
};

}  // namespace corvex::mysql
