// SIGTERM while calls are in flight: the process ends with status 0 inside
// its stop window, and every seat write it acknowledged is in MySQL.
#include <gmock/gmock.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "entity/names.h"
#include "framework/server/testing/raw_client.h"
#include "rpc/pb/corvex.pb.h"
#include "tests/faults/fault_stores.h"
#include "tests/faults/load.h"
#include "tests/faults/service_process.h"
#include "tests/support/service_fixture.h"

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

// One call that fails at once when no server takes it: the test clients
// otherwise wait for a server until their deadline.
struct Reply {
  grpc::StatusCode code = grpc::StatusCode::UNKNOWN;
  std::string bytes;
};
Reply CallWithoutWaiting(const std::string& target, const std::string& path,
                         const std::string& request) {
  auto channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  grpc::CompletionQueue queue;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  grpc::Slice slice(request);
  grpc::ByteBuffer buffer(&slice, 1);
  auto call = stub.PrepareUnaryCall(&context, path, buffer, &queue);
  call->StartCall();
  grpc::ByteBuffer answer;
  grpc::Status status;
  call->Finish(&answer, &status, nullptr);
  void* tag = nullptr;
  bool ok = false;
  queue.Next(&tag, &ok);
  Reply reply{status.error_code(), {}};
  std::vector<grpc::Slice> slices;
  if (status.ok() && answer.Dump(&slices).ok()) {
    for (const grpc::Slice& part : slices) {
      reply.bytes.append(reinterpret_cast<const char*>(part.begin()), part.size());
    }
  }
  return reply;
}

// The stop's promises: a grant answered just before SIGTERM still gets its
// follow-up (keyword defaults written, cache key deleted), even while the
// cache makes the follow-up wait; a call sent after the signal is refused
// and writes nothing.
TEST(StopUnderLoad, AGrantAnsweredBeforeSigtermGetsItsFollowUpAndLaterCallsAreRefused) {
  const FaultStores* stores = FaultStores::Use();
  if (stores == nullptr) GTEST_SKIP() << "the fault stores are not running";
  const LoadFixture fixture = LoadFixture::Make(0);
  testing::SqlAdmin sql;
  // A subscriber of its own, without keyword settings, on the fixture's
  // subscription product: the follow-up has both of its steps to do.
  const std::string subscriber = testing::NewUserId();
  testing::MongoAdmin mongo;
  mongo.PutMember(subscriber, R"({"s_phone": "13900000000"})");
  sql.Exec("UPDATE dataexport_order o JOIN quorvane_order q ON q.order_id = o.id SET o.user_id = " +
           sql.Text(subscriber) +
           " WHERE q.wait_empower_id = " + std::to_string(fixture.subscription_product));
  const std::string cached = std::string(entity::cache::kIndexMessagePrefix) + subscriber;
  testing::RedisAdmin redis;
  redis.Set(cached, "stale");

  ServiceProcess service;
  ASSERT_TRUE(service.WaitUntilStarted()) << service.Output();
  testing::RawClient client(service.target());
  stores->Hang("redis");
  const Answer granted = CallOnce(client, Method::kAddUsePerson, fixture.subscription_product,
                                  NewMemberId(), 0, fixture.ent_id);
  ASSERT_EQ(granted.code, grpc::StatusCode::OK) << granted.message;
  service.child().Signal(SIGTERM);
  // The stop has begun once health no longer says SERVING ("\x08\x01");
  // calls from then on are refused.
  EXPECT_TRUE(PollUntil(
      [&] {
        const Reply health =
            CallWithoutWaiting(service.target(), "/grpc.health.v1.Health/Check", "");
        return health.code != grpc::StatusCode::OK || health.bytes != "\x08\x01";
      },
      std::chrono::seconds(5)));

  const int64_t late_member = NewMemberId();
  AddUsePersonReq late_grant;
  late_grant.set_wait_empower_id(fixture.subscription_product);
  late_grant.set_ent_user_id(late_member);
  late_grant.set_entid(fixture.ent_id);
  EXPECT_EQ(
      CallWithoutWaiting(service.target(), "/Corvex/addUsePerson", late_grant.SerializeAsString())
          .code,
      grpc::StatusCode::UNAVAILABLE);

  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stores->Resume("redis");
  EXPECT_EQ(service.child().Wait(std::chrono::seconds(8)), 0) << service.Output();
  EXPECT_FALSE(redis.Exists(cached)) << "the follow-up's cache delete never ran";
  EXPECT_TRUE(mongo.Field(subscriber, std::string(entity::field::kVipItems)).present)
      << mongo.Document(subscriber);
  EXPECT_EQ(sql.Value("SELECT COUNT(*) FROM quorvane_power WHERE ent_user_id = " +
                      std::to_string(late_member)),
            "0");
  EXPECT_THAT(service.Output(), ::testing::Not(::testing::HasSubstr("dropped at stop")));
}

}  // namespace
}  // namespace corvex::faults
