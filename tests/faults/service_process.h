// The corvex binary serving on the fault suite's stores, with a fresh
// configuration on free ports, and what a fault case reads from outside:
// whether it still runs, its thread count (/proc/<pid>/task), the gauges of
// its metrics endpoint, its output, and the MySQL sessions of its account.
//
// The destructor kills a process that still runs. Methods are for the test's
// main thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/scratch.h"

namespace corvex::faults {

struct ServiceSettings {
  std::string mode = "pro";
  int64_t mongo_size = 4;
  int64_t mysql_max_open = 8;
  int64_t mysql_max_idle = 4;
  std::string mysql_pass = {};  // empty: the suite's service account password
  std::string extra = {};       // further top-level YAML lines
};

class ServiceProcess {
 public:
  explicit ServiceProcess(const ServiceSettings& settings = {});
  ~ServiceProcess();

  const std::string& target() const { return listen_on_; }
  testing::ChildProcess& child() { return *child_; }

  // Waits for the start line; false when the process ended or 60 s passed.
  bool WaitUntilStarted();
  bool Running();
  pid_t pid() const { return pid_; }
  // Threads of the process now by name (/proc/<pid>/task/*/comm); empty once
  // it is gone.
  std::map<std::string, int> Threads() const;

  // The metrics endpoint's samples by "name{labels}" as printed; empty when
  // the endpoint does not answer.
  std::map<std::string, double> Metrics() const;

  // Everything the process wrote so far, standard output and error.
  std::string Output() const;

 private:
  testing::TempDir dir_;
  std::string listen_on_;
  int metrics_port_ = 0;
  std::string config_path_;
  std::unique_ptr<testing::ChildProcess> child_;
  pid_t pid_ = -1;
};

// Sessions of the service's MySQL account that are not idle ("Sleep"), and
// all of its sessions; read through the admin account.
struct MysqlSessions {
  int busy = 0;
  int total = 0;
};
MysqlSessions ServiceSessions();

// Polls `done` every 50 ms until it holds or `limit` passes; whether it held.
bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace corvex::faults
