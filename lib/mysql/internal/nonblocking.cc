/*
 * Runs MariaDB client calls through the client's non-blocking interface while looking like plain
 * blocking calls to the caller. Each wrapper passes Drive a start and a continue step; between
 * steps WaitForServer waits on the connection's socket through task::WaitFd and reports what
 * happened. The result is written into a local of the wrapper, which is valid once Drive returns.
 * EnableNonBlocking has to be called on a handle before RealConnect, and a connection can run just
 * one call at a time, statements included.
 */
#include "lib/mysql/internal/nonblocking.h"

#include <poll.h>

#include <chrono>

#include "lib/task/wait.h"

namespace corvex::mysql::internal {
namespace {

// Waits for what the client asked for (a mask of MYSQL_WAIT_*) and answers
// with what happened, in the same mask.
int WaitForServer(MYSQL* mysql, int wait) {
  short events = 0;
  if (wait & MYSQL_WAIT_READ) events |= POLLIN;
  if (wait & MYSQL_WAIT_WRITE) events |= POLLOUT;
  if (wait & MYSQL_WAIT_EXCEPT) events |= POLLPRI;
  // Without MYSQL_WAIT_TIMEOUT the wait has no end. With it, the client's time-out counts from
  // now, so it is asked for afresh on each wait.
  auto deadline = task::Clock::time_point::max();
  if (wait & MYSQL_WAIT_TIMEOUT) {
    deadline = task::Clock::now() + std::chrono::milliseconds(mysql_get_timeout_value_ms(mysql));
  }
  const short fired = task::WaitFd(mysql_get_socket(mysql), events, deadline);
  // No event means that the deadline passed. The client is told so and ends the call with its own
  // error.
  if (fired == 0) return MYSQL_WAIT_TIMEOUT;
  int happened = 0;
  if (fired & POLLIN) happened |= MYSQL_WAIT_READ;
  if (fired & POLLOUT) happened |= MYSQL_WAIT_WRITE;
  if (fired & POLLPRI) happened |= MYSQL_WAIT_EXCEPT;
  // An error or hang-up: let the client find out by reading or writing.
  if (fired & (POLLERR | POLLHUP | POLLNVAL))
    happened |= wait & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE);
  return happened;
}

// Runs start, then cont with what the server did, until the call is over.
template <class Start, class Cont>
void Drive(MYSQL* mysql, Start start, Cont cont) {
  // A start that returns 0 finished at once, and nothing is waited for. Otherwise each step
  // returns the next mask: a start giving MYSQL_WAIT_READ leads to a wait for POLLIN, then a
  // continue step, which may return 0 or ask again.
  for (int wait = start(); wait != 0;) wait = cont(WaitForServer(mysql, wait));
}

}  // namespace

// The null argument keeps the client's default stack size for suspended calls.
void EnableNonBlocking(MYSQL* mysql) { mysql_options(mysql, MYSQL_OPT_NONBLOCK, nullptr); }

MYSQL* RealConnect(MYSQL* mysql, const char* host, const char* user, const char* password,
                   const char* database, unsigned int port) {
  // Stays null when the connect fails; the reason is then read from `mysql` with mysql_error.
  MYSQL* result = nullptr;
  Drive(
      mysql,
      [&] {
        return mysql_real_connect_start(&result, mysql, host, user, password, database, port,
                                        nullptr, 0);
      },
      [&](int happened) { return mysql_real_connect_cont(&result, mysql, happened); });
  return result;
}

int Ping(MYSQL* mysql) {
  int result = 0;
  Drive(
      mysql, [&] { return mysql_ping_start(&result, mysql); },
      [&](int happened) { return mysql_ping_cont(&result, mysql, happened); });
  return result;
}

// The length is passed on, so the query may contain zero bytes.
int RealQuery(MYSQL* mysql, const char* query, unsigned long length) {
  int result = 0;
  Drive(
      mysql, [&] { return mysql_real_query_start(&result, mysql, query, length); },
      [&](int happened) { return mysql_real_query_cont(&result, mysql, happened); });
  return result;
}

my_bool Commit(MYSQL* mysql) {
  my_bool result = 0;
  Drive(
      mysql, [&] { return mysql_commit_start(&result, mysql); },
      [&](int happened) { return mysql_commit_cont(&result, mysql, happened); });
  return result;
}

my_bool Rollback(MYSQL* mysql) {
  my_bool result = 0;
  Drive(
      mysql, [&] { return mysql_rollback_start(&result, mysql); },
      [&](int happened) { return mysql_rollback_cont(&result, mysql, happened); });
  return result;
}

// A statement has no socket of its own, so the wait is on that of its connection.
int StmtPrepare(MYSQL_STMT* stmt, const char* query, unsigned long length) {
  int result = 0;
  Drive(
      stmt->mysql, [&] { return mysql_stmt_prepare_start(&result, stmt, query, length); },
      [&](int happened) { return mysql_stmt_prepare_cont(&result, stmt, happened); });
  return result;
}

int StmtExecute(MYSQL_STMT* stmt) {
  int result = 0;
  Drive(
      stmt->mysql, [&] { return mysql_stmt_execute_start(&result, stmt); },
      [&](int happened) { return mysql_stmt_execute_cont(&result, stmt, happened); });
  return result;
}

// Not every non-zero result is a failure: MYSQL_NO_DATA marks the end of the rows and
// MYSQL_DATA_TRUNCATED a row that did not fit its buffers.
int StmtFetch(MYSQL_STMT* stmt) {
  int result = 0;
  Drive(
      stmt->mysql, [&] { return mysql_stmt_fetch_start(&result, stmt); },
      [&](int happened) { return mysql_stmt_fetch_cont(&result, stmt, happened); });
  return result;
}

// May have to read rows still on their way from the server, so it can wait like a query.
my_bool StmtFreeResult(MYSQL_STMT* stmt) {
  my_bool result = 0;
  Drive(
      stmt->mysql, [&] { return mysql_stmt_free_result_start(&result, stmt); },
      [&](int happened) { return mysql_stmt_free_result_cont(&result, stmt, happened); });
  return result;
}

my_bool StmtClose(MYSQL_STMT* stmt) {
  // The statement is gone once the call is over; its connection is not.
  MYSQL* mysql = stmt->mysql;
  my_bool result = 0;
  Drive(
      mysql, [&] { return mysql_stmt_close_start(&result, stmt); },
      [&](int happened) { return mysql_stmt_close_cont(&result, stmt, happened); });
  return result;
}

}  // namespace corvex::mysql::internal
