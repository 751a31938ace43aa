// A binary of its own, which refers to no generated health code: the server
// answers health by hand, so reflection alone must bring health.proto in for
// tools to describe the health service.
#include <gtest/gtest.h>

#include "framework/server/internal/builtin/reflection.h"
#include "framework/server/internal/builtin/reflection.pb.h"

namespace corvex::framework::internal {
namespace {

using grpc::reflection::v1alpha::ServerReflectionRequest;
using grpc::reflection::v1alpha::ServerReflectionResponse;

TEST(ReflectionLink, DescribesHealthWithoutItsGeneratedCodeInUse) {
  ServerReflectionRequest request;
  request.set_file_containing_symbol("grpc.health.v1.Health");
  const std::optional<std::string> answer =
      AnswerReflection(request.SerializeAsString(), {"grpc.health.v1.Health"});
  ASSERT_TRUE(answer.has_value());
  ServerReflectionResponse response;
  ASSERT_TRUE(response.ParseFromString(*answer));
  EXPECT_EQ(response.message_response_case(), ServerReflectionResponse::kFileDescriptorResponse)
      << response.error_response().error_message();
}

}  // namespace
}  // namespace corvex::framework::internal
