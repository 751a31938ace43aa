// SIGTERM while calls are in flight: the process ends with status 0 inside
// its stop window, and every seat write it acknowledged is in MySQL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <iostream>

#include "tests/faults/fault_stores.h"
#include "tests/faults/load.h"
#include "tests/faults/service_process.h"

namespace corvex::faults {
namespace {

TEST(StopUnderLoad, SigtermEndsWithStatusZeroAndKeepsEveryAcknowledgedWrite) {
  if (FaultStores::Use() == nullptr) GTEST_SKIP() << "the fault stores are not running";
  const LoadFixture fixture = LoadFixture::Make(400);
  ServiceProcess service;
  ASSERT_TRUE(service.WaitUntilStarted()) << service.Output();
  // Calls that find the process gone wait for their deadline, which is
  // short here so that the load ends soon after the process.
  LoadDriver load(service.target(), fixture, 12, std::chrono::milliseconds(0),
                  std::chrono::seconds(3));
  ASSERT_TRUE(load.WaitFor(100));

  service.child().Signal(SIGTERM);
  // The forced end comes 5.5 s after the signal; a graceful stop is sooner.
  EXPECT_EQ(service.child().Wait(std::chrono::seconds(8)), 0) << service.Output();
  const std::vector<Answer> answers = load.Stop();

  std::vector<std::string> disallowed;
  for (const Answer& answer : answers) {
    std::string reason = Disallowed(answer, fixture, {.stopping = true});
    if (!reason.empty()) disallowed.push_back(std::move(reason));
  }
  EXPECT_THAT(disallowed, ::testing::IsEmpty());
  EXPECT_THAT(LostWrites(answers, fixture), ::testing::IsEmpty());
  EXPECT_THAT(service.Output(), ::testing::HasSubstr("Got signal SIGTERM, shutting down..."));
  std::cout << "[faults] SIGTERM under load: " << answers.size() << " answers; "
            << Summarize(answers) << std::endl;
}

}  // namespace
}  // namespace corvex::faults
