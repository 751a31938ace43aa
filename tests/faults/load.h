// Load for the fault cases: a small enterprise in the stores (LoadFixture),
// client threads that keep calling the four methods against it and record
// every answer (LoadDriver), and the checks made on those answers afterwards:
// that each one is an answer the service may give, and that every seat write
// the service acknowledged is in MySQL.
#pragma once

#include <grpcpp/support/status.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "framework/server/testing/raw_client.h"

namespace corvex::faults {

// One enterprise with a subscription product and a membership product (its
// services in list form, so every grant deletes cache keys on the request
// task), the orders behind them, and seats that the load removes one by one.
struct LoadFixture {
  int64_t ent_id = 0;
  int64_t subscription_product = 0;  // wait_empower_id
  int64_t membership_product = 0;
  std::string membership_user;  // the membership order's member
  std::vector<int64_t> seats;   // held seats (status 1), each removed at most once

  // Writes it into the stores; `seats` held seats.
  static LoadFixture Make(int seats);
};

enum class Method { kBuyProductList, kUsePersonList, kAddUsePerson, kDelUsePerson };

struct Answer {
  Method method = Method::kBuyProductList;
  int64_t product = 0;  // wait_empower_id of add and usePersonList
  int64_t member = 0;   // ent_user_id of add
  int64_t seat = 0;     // quorvane_power_id of del
  grpc::StatusCode code = grpc::StatusCode::UNKNOWN;
  std::string message;
  std::string bytes;
};

// New member ids for seat assignments: unique within the process, so that
// each assignment is the only write of its (product, member) pair.
int64_t NewMemberId();

// Keeps `threads` callers busy until Stop: assignments of new members,
// removals of the fixture's seats and both listings, each caller pausing
// `pause` between its calls. Calls carry `deadline`, longer than the
// service's own time-out.
class LoadDriver {
 public:
  LoadDriver(const std::string& target, const LoadFixture& fixture, int threads,
             std::chrono::milliseconds pause = std::chrono::milliseconds(5),
             std::chrono::milliseconds deadline = std::chrono::seconds(10));
  ~LoadDriver();  // stops

  // Blocks until at least `answers` more answers have come in, `failures` of
  // them showing a failure below the service (ShowsStoreFailure); false when
  // 60 s passed first.
  bool WaitFor(int answers, int failures = 0);
  // Stops the callers and returns every answer.
  std::vector<Answer> Stop();

 private:
  void Run(unsigned seed);
  Answer CallOnce(std::mt19937_64& random);

  const LoadFixture& fixture_;
  const std::chrono::milliseconds pause_;
  const std::chrono::milliseconds deadline_;
  testing::RawClient client_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> next_seat_{0};
  std::mutex mu_;
  std::condition_variable grew_;
  std::vector<Answer> answers_;  // Guarded by mu_.
  int failures_ = 0;             // Guarded by mu_.
  std::vector<std::thread> threads_;
};

// One call of `method` as the load makes it, for probes.
Answer CallOnce(const testing::RawClient& client, Method method, int64_t product, int64_t member,
                int64_t seat, int64_t ent_id,
                std::chrono::milliseconds deadline = std::chrono::seconds(10));

struct AnswerRules {
  // During a stop of the service the channel may also fail on the client's
  // side: UNAVAILABLE with the transport's message, CANCELLED.
  bool stopping = false;
};

// Why the answer is not one the service may give; empty when it is. Allowed:
// OK with a well-formed response (error fields unset, a status of 0 or 1, a
// product list that is empty or exactly the fixture's), DEADLINE_EXCEEDED
// "context deadline exceeded", UNKNOWN "service overloaded", UNAVAILABLE
// "circuit breaker is open".
std::string Disallowed(const Answer& answer, const LoadFixture& fixture, AnswerRules rules = {});

// Whether the answer shows a failure below the service: a status of 0, an
// empty product list, or a time-out.
bool ShowsStoreFailure(const Answer& answer);

// "addUsePerson: OK/1 120, OK/0 3, DEADLINE_EXCEEDED 4; ..." for the log.
std::string Summarize(const std::vector<Answer>& answers);

// Acknowledged seat writes that MySQL does not hold: assignments answered with
// status 1 whose seat is missing, duplicated or not held, and removals
// answered with status 1 whose seat is not removed. Empty when nothing is
// lost.
std::vector<std::string> LostWrites(const std::vector<Answer>& answers, const LoadFixture& fixture);

// Assignments answered DEADLINE_EXCEEDED whose seat is not (yet) written.
std::vector<int64_t> PendingAssignments(const std::vector<Answer>& answers);

}  // namespace corvex::faults
