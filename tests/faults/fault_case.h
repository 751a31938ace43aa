// One fault case from start to finish: the service on the suite's stores, the
// load with its fixture, and the checks every case ends with.
//
//   FaultCase c(settings);              // service serving, load running
//   c.WarmUp();                         // baseline threads after warm-up
//   ... stop, hang or lock a store, c.load().WaitFor...(), bring it back ...
//   c.Finish(expectations);             // stops the load, runs the checks
//
// Checks of Finish, each reported as a test failure: the process still runs;
// every answer is one the service may give; the fault showed in the answers;
// a full call (seat write, membership grant in MySQL and MongoDB, cache keys
// deleted, product listing) succeeded within `recovery` of the store's return
// (measured by StoreIsBack, before anything else waits); assignments that
// timed out land when expected; no acknowledged seat write is missing;
// the store pools, the document token queue, the MySQL sessions and the
// thread count return to idle; the service's password is nowhere in its
// output.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/faults/load.h"
#include "tests/faults/service_process.h"

namespace corvex::faults {

// Threads of a process by name.
using ThreadCounts = std::map<std::string, int>;

struct Expectations {
  // At least one answer showed the failure (status 0, empty list, time-out).
  bool failures_visible = true;
  // Every assignment answered DEADLINE_EXCEEDED was written in the end.
  bool timed_out_writes_land = false;
  std::chrono::seconds recovery{10};
};

class FaultCase {
 public:
  explicit FaultCase(const ServiceSettings& settings = {}, int threads = 8);
  ~FaultCase();

  ServiceProcess& service() { return *service_; }
  LoadDriver& load() { return *load_; }
  const LoadFixture& fixture() const { return fixture_; }

  // Lets the load run for a while and takes the thread count as the baseline.
  void WarmUp();
  // Notes that the failed store answers again and measures the recovery at
  // once, with the load still running: the time from here to the first full
  // call. Finish measures it, after stopping the load, when this was never
  // called.
  void StoreIsBack();
  // See the file comment; the answers, for further checks.
  std::vector<Answer> Finish(const std::string& name, const Expectations& expect);

 private:
  ServiceSettings settings_;
  LoadFixture fixture_;
  std::unique_ptr<ServiceProcess> service_;
  std::unique_ptr<LoadDriver> load_;
  ThreadCounts baseline_threads_;
  bool recovery_measured_ = false;
  // From the store's return to the first full call; nothing when none
  // succeeded within the wait that keeps a case from hanging.
  std::optional<std::chrono::milliseconds> recovered_after_;
};

// True when a full call goes through (see the file comment).
bool ServesFully(const testing::RawClient& client, const LoadFixture& fixture);

// Why the service is not idle now; empty when it is: MySQL, cache and
// document pools with nothing borrowed or waiting, at most `max_idle` MySQL
// sessions and none busy, no more of the service's own threads than
// `baseline` (gRPC's named threads are left to gRPC).
std::string NotIdle(ServiceProcess& service, int64_t max_idle, const ThreadCounts& baseline);

int Total(const ThreadCounts& threads);

}  // namespace corvex::faults
