// MySQL set-up shared by the tests that make databases of their own: a
// connection as the test account (CORVEX_TEST_MYSQL_*) and a runner for a
// text of several statements. Test-only; a failed connection is a test failure.
#pragma once

#include <mysql.h>

#include <string>
#include <utility>

namespace corvex::testing {

// "host:port" split at its last colon.
std::pair<std::string, unsigned> SplitHostPort(const std::string& addr);

// The whole file, or empty text when it cannot be read.
std::string ReadTextFile(const std::string& path);

// A connection with utf8mb4 and multi-statements to `database` (nullptr: none
// chosen); on failure the test fails and the handle reports the error.
MYSQL* ConnectTestMysql(const char* database);

// Runs sql (one or more statements) and drains every result; false with the
// server's error text on failure.
bool RunAllStatements(MYSQL* handle, const std::string& sql, std::string* error);

}  // namespace corvex::testing
