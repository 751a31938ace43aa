// The fault suite's private stores (fault_stores.sh up): their addresses, the
// service's own MySQL account, and the controls that stop, restart, hang and
// resume one store while the service under test runs.
//
// Use() exports the stores' CORVEX_TEST_* variables into this process, so the
// admin clients of tests/support (SqlAdmin, MongoAdmin, RedisAdmin) talk to
// these stores and never to the shared test stores. Call it before making any
// admin client. Controls block until the store is down or answers again.
//
// Methods are for the test's main thread.
#pragma once

#include <string>
#include <string_view>

namespace corvex::faults {

class FaultStores {
 public:
  // Loads the stores of CORVEX_FAULTS_STORE_DIR once; nothing when the
  // folder holds no running stores (the suite then skips, or fails the
  // running test when CORVEX_REQUIRE_STORES is set).
  static const FaultStores* Use();

  const std::string& mysql_addr() const { return mysql_addr_; }
  const std::string& mongo_addr() const { return mongo_addr_; }
  const std::string& redis_addr() const { return redis_addr_; }
  const std::string& etcd_addr() const { return etcd_addr_; }
  // The account the service under test logs in with; the password holds SQL
  // and URL metacharacters and is new on every run of the suite.
  const std::string& service_user() const { return service_user_; }
  const std::string& service_pass() const { return service_pass_; }

  // name: "mysql", "mongo" or "redis".
  void Stop(std::string_view name) const;
  void Start(std::string_view name) const;  // waits until it answers
  void Hang(std::string_view name) const;   // SIGSTOP: connections stay open, nothing answers
  void Resume(std::string_view name) const;

 private:
  static const FaultStores* Load();
  int Pid(std::string_view name) const;

  std::string dir_;
  std::string mysql_addr_;
  std::string mongo_addr_;
  std::string redis_addr_;
  std::string etcd_addr_;
  std::string service_user_;
  std::string service_pass_;
};

}  // namespace corvex::faults
