// Store access for the end-to-end tests of the corvex binary: the test's own
// MySQL database, table locks that hold the service's statements, a Redis
// credential hash, etcd read over its HTTP gateway, and plain HTTP GETs.
//
// Everything here talks to the stores directly (never through the code under
// test) and belongs to one thread, except where a class says otherwise. The
// CORVEX_TEST_* variables name the stores; E2eStoresConfigured() tells a test
// to skip when they are missing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvex::testing {

inline constexpr char kE2eDatabase[] = "corvex_e2e_test";

bool E2eStoresConfigured();

// The CORVEX_TEST_* value, or empty.
std::string E2eEnv(const char* name);

// A random positive id, far from the small ids other tests write by hand.
int64_t RandomId();
// Eight random lower-case letters and digits, for key names.
std::string RandomName();

// Polls `done` until it holds or `limit` passes; whether it held.
bool Eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

// One connection to `database`, which is created with the service's schema
// when missing. Tests that lock tables use a database of their own (a suffix
// after kE2eDatabase) so that test processes running side by side never wait
// on each other's locks.
class E2eSql {
 public:
  explicit E2eSql(std::string database = kE2eDatabase);
  ~E2eSql();
  E2eSql(const E2eSql&) = delete;
  E2eSql& operator=(const E2eSql&) = delete;

  const std::string& database() const { return database_; }
  // Runs one statement; the last insert id. A failure fails the test.
  int64_t Exec(const std::string& sql);
  // The first column of the first row; nothing for no row or NULL.
  std::optional<std::string> Value(const std::string& sql);
  // Sessions on this database waiting for a table lock right now.
  int SessionsWaitingForLock();

 private:
  std::string database_;
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

// LOCK TABLES `table` WRITE on a connection of its own: every statement of
// another session on that table waits until Release (or destruction).
class TableLock {
 public:
  TableLock(const std::string& database, const std::string& table);
  ~TableLock();
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

  void Release();

 private:
  std::unique_ptr<E2eSql> session_;
};

// A Redis hash of application tokens, deleted at destruction.
class CredentialHash {
 public:
  CredentialHash();  // a fresh name under "e2e:"
  ~CredentialHash();
  CredentialHash(const CredentialHash&) = delete;
  CredentialHash& operator=(const CredentialHash&) = delete;

  const std::string& name() const { return name_; }
  void Set(const std::string& app, const std::string& token);

 private:
  std::string name_;
};

// An etcd key with its value and lease, read over the v3 HTTP gateway.
struct EtcdEntry {
  std::string key;
  std::string value;
  int64_t lease = 0;
};

// Every key that starts with prefix.
std::vector<EtcdEntry> EtcdEntries(const std::string& prefix);

struct LeaseTime {
  int64_t ttl = -1;     // seconds left; -1 when the lease does not exist
  int64_t granted = 0;  // the TTL it was granted with
};
LeaseTime EtcdLease(int64_t lease);
// Revokes the lease, which deletes its keys, as an operator or a restarted
// etcd would behind the service's back.
void EtcdRevoke(int64_t lease);

// The body of GET http://host:port/path, or nothing when the request fails
// or answers other than 200.
std::optional<std::string> HttpGet(const std::string& host, int port, const std::string& path);

}  // namespace corvex::testing
