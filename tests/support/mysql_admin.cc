/*
 * Opens connections to the test MySQL server and runs SQL scripts on them. The caller owns the
 * handle and must close it, even after a failed connect. RunAllStatements depends on the
 * multi-statement flag set at connect.
 */
#include "tests/support/mysql_admin.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace corvex::testing {
namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

// std::stoul throws when no number follows the colon.
std::pair<std::string, unsigned> SplitHostPort(const std::string& addr) {
  const size_t colon = addr.rfind(':');
  return {addr.substr(0, colon), static_cast<unsigned>(std::stoul(addr.substr(colon + 1)))};
}

std::string ReadTextFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

MYSQL* ConnectTestMysql(const char* database) {
  MYSQL* handle = mysql_init(nullptr);
  const auto [host, port] = SplitHostPort(Env("CORVEX_TEST_MYSQL_ADDR"));
  mysql_options(handle, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (mysql_real_connect(handle, host.c_str(), Env("CORVEX_TEST_MYSQL_USER").c_str(),
                         Env("CORVEX_TEST_MYSQL_PASS").c_str(), database, port, nullptr,
                         CLIENT_MULTI_STATEMENTS) == nullptr) {
    ADD_FAILURE() << "mysql connect: " << mysql_error(handle);
  }
  return handle;
}

bool RunAllStatements(MYSQL* handle, const std::string& sql, std::string* error) {
  if (mysql_real_query(handle, sql.data(), sql.size()) != 0) {
    *error = mysql_error(handle);
    return false;
  }
  // Each statement's result must be fetched before the connection takes another command.
  do {
    if (MYSQL_RES* result = mysql_store_result(handle)) mysql_free_result(result);
  } while (mysql_next_result(handle) == 0);
  // The loop ends both after the last statement and at a failing one; only the error number tells
  // them apart.
  if (mysql_errno(handle) != 0) {
    *error = mysql_error(handle);
    return false;
  }
  return true;
}

}  // namespace corvex::testing
