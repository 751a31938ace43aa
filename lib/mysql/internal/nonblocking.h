// The client calls that talk to the server, in the connector's non-blocking
// form: each suspends the calling task (lib/task), not its thread, while the
// server has not answered, and blocks the thread outside a task. Results and
// errors are those of the blocking call of the same name.
//
// The connection must have been made non-blocking (EnableNonBlocking) before
// it connects. RealConnect wants a numeric host: the client looks a name up
// inside the call, blocking the thread (lib/task/resolve.h does it off the
// loop).
#pragma once

#include <mysql.h>

namespace corvex::mysql::internal {

void EnableNonBlocking(MYSQL* mysql);

MYSQL* RealConnect(MYSQL* mysql, const char* host, const char* user, const char* password,
                   const char* database, unsigned int port);
int Ping(MYSQL* mysql);
int RealQuery(MYSQL* mysql, const char* query, unsigned long length);
my_bool Commit(MYSQL* mysql);
my_bool Rollback(MYSQL* mysql);

int StmtPrepare(MYSQL_STMT* stmt, const char* query, unsigned long length);
int StmtExecute(MYSQL_STMT* stmt);
int StmtFetch(MYSQL_STMT* stmt);
my_bool StmtFreeResult(MYSQL_STMT* stmt);
my_bool StmtClose(MYSQL_STMT* stmt);

}  // namespace corvex::mysql::internal
