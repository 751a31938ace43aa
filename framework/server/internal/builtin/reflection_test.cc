/*
 * Checks the reflection answers in two ways. One test starts a server and asks for its listing
 * over a real stream; the others call AnswerReflection directly through Ask, which serializes the
 * request and parses the answer as a client would. File answers are unpacked by Files, and
 * ExpectSelfContained rebuilds the first file from them, so a missing import shows up as a failed
 * build. The remaining tests cover extensions, unknown names and bytes that are no request.
 */
#include "framework/server/internal/builtin/reflection.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/descriptor_database.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "framework/server/internal/builtin/health.pb.h"
#include "framework/server/internal/builtin/reflection.pb.h"
#include "framework/server/internal/builtin/reflection_test.pb.h"
#include "framework/server/server.h"
#include "framework/server/testing/echo_method.h"
#include "framework/server/testing/raw_client.h"
#include "framework/server/testing/running_server.h"
#include "rpc/pb/corvex.pb.h"

namespace corvex::framework::internal {
namespace {

namespace pb = google::protobuf;
using framework::MethodDesc;
using framework::RpcServer;
using framework::RpcServerOptions;
using framework::ServiceDesc;
using grpc::reflection::v1alpha::ServerReflectionRequest;
using grpc::reflection::v1alpha::ServerReflectionResponse;

// The served names that the direct calls to AnswerReflection pass in. With them fixed here, only
// the listing test needs a running server.
const std::vector<std::string> kServices = {"Corvex", "grpc.health.v1.Health",
                                            std::string(kReflectionService)};
constexpr char kReflectionInfoPath[] =
    "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo";

// A missing or unreadable answer is recorded as a failure, and a response is still returned.
// gtest's ASSERT macros return void and cannot be used in a function with a result, so the check
// is an EXPECT followed by an if that keeps the empty optional from being read.
ServerReflectionResponse Ask(const ServerReflectionRequest& request) {
  const std::optional<std::string> answer =
      AnswerReflection(request.SerializeAsString(), kServices);
  ServerReflectionResponse response;
  EXPECT_TRUE(answer.has_value());
  if (answer) {
    EXPECT_TRUE(response.ParseFromString(*answer));
  }
  return response;
}

ServerReflectionRequest SymbolRequest(const std::string& symbol) {
  ServerReflectionRequest request;
  request.set_file_containing_symbol(symbol);
  return request;
}

// The files of a file answer, in the order sent.
std::vector<pb::FileDescriptorProto> Files(const ServerReflectionResponse& response) {
  std::vector<pb::FileDescriptorProto> files;
  for (const std::string& bytes : response.file_descriptor_response().file_descriptor_proto()) {
    // emplace_back returns the new element, so each file is parsed in place and keeps the position
    // it had in the answer.
    EXPECT_TRUE(files.emplace_back().ParseFromString(bytes));
  }
  return files;
}

// Builds the first file of an answer from the answer alone, as grpcurl does:
// this fails unless every file it imports, transitively, came along.
void ExpectSelfContained(const ServerReflectionResponse& response) {
  const std::vector<pb::FileDescriptorProto> files = Files(response);
  ASSERT_FALSE(files.empty());
  // The database holds the files of this answer and nothing else. The pool below reads from it on
  // demand, so FindFileByName has to build the first file and its imports from here, and gives
  // null if one is absent. The pool linked into this binary would hide such a gap.
  pb::SimpleDescriptorDatabase received;
  std::set<std::string> names;
  for (const pb::FileDescriptorProto& file : files) {
    // insert reports false for a name already present, so a file sent twice fails here under its
    // own name.
    EXPECT_TRUE(names.insert(file.name()).second) << file.name() << " sent twice";
    ASSERT_TRUE(received.Add(file));
  }
  pb::DescriptorPool pool(&received);
  EXPECT_NE(pool.FindFileByName(files[0].name()), nullptr) << files[0].name();
}

// The listing is the server's own: exactly the services registered on it,
// with health and reflection as the server adds them, and no service whose
// generated code is merely linked in (Corvex's is, in this binary).
TEST(Reflection, ListsExactlyTheServicesTheServerServes) {
  const std::string health = "grpc.health.v1.Health";
  const std::string reflection(kReflectionService);
  const struct {
    const char* name;
    std::vector<std::string> registered;
    bool health;
    std::vector<std::string> listed;
  } cases[] = {
      {"two services and health",
       {"Alpha", "pkg.Beta"},
       true,
       {"Alpha", "pkg.Beta", health, reflection}},
      {"one service, no health", {"Alpha"}, false, {"Alpha", reflection}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RpcServerOptions options;
    options.reflection = true;
    options.health = c.health;
    corvex::testing::RunningServer running(options, [&c](RpcServer& server) {
      server.SetRegistrar([&c](RpcServer& registering) {
        for (const std::string& service : c.registered) {
          MethodDesc method;
          method.name = "echo";
          // The path is made from the service's full name: "pkg.Beta" gives "/pkg.Beta/Echo".
          method.label = "/" + service + "/Echo";
          // Which message stands here does not matter to the listing, since the test never calls
          // these methods. The type comes from the same generated code as Corvex, which must stay
          // out of the list.
          method.request_prototype = &AddUsePersonReq::default_instance();
          method.handler = corvex::testing::Echo;
          registering.RegisterService(ServiceDesc{service, {std::move(method)}, ""});
        }
      });
    });
    ASSERT_NE(running.port(), 0);

    ServerReflectionRequest request;
    // Set so that the checks below can see the host come back, both as valid_host and inside the
    // original request.
    request.set_host("localhost:8080");
    request.set_list_services("*");
    std::vector<std::string> answers;
    const corvex::testing::RawReply reply =
        corvex::testing::RawClient(running.target())
            .Stream(kReflectionInfoPath, {request.SerializeAsString()}, &answers);
    ASSERT_EQ(reply.code, grpc::StatusCode::OK) << reply.message;
    ASSERT_EQ(answers.size(), 1u);
    ServerReflectionResponse response;
    ASSERT_TRUE(response.ParseFromString(answers[0]));
    EXPECT_EQ(response.valid_host(), "localhost:8080");
    // Protobuf messages have no equality operator, so the two are compared by their serialized
    // bytes.
    EXPECT_EQ(response.original_request().SerializeAsString(), request.SerializeAsString());
    ASSERT_EQ(response.message_response_case(), ServerReflectionResponse::kListServicesResponse);
    // A multiset ignores the order of the listing but still fails when a service is listed twice,
    // which a set would let through.
    std::multiset<std::string> listed;
    for (const auto& service : response.list_services_response().service()) {
      listed.insert(service.name());
    }
    EXPECT_EQ(listed, std::multiset<std::string>(c.listed.begin(), c.listed.end()));
    EXPECT_FALSE(listed.contains("Corvex"));
  }
}

// Every kind of symbol a tool asks for, top-level and nested, in each of the
// files the server describes.
TEST(Reflection, FindsTheFileOfEveryKindOfSymbol) {
  // The expected file names are taken from the generated descriptors, not written out, so the test
  // does not depend on the directory the build gives the proto files.
  const std::string corvex = BuyProductListReq::descriptor()->file()->name();
  const std::string health = grpc::health::v1::HealthCheckRequest::descriptor()->file()->name();
  const std::string reflection = ServerReflectionRequest::descriptor()->file()->name();
  const std::string test = corvex::reflection_test::Extendable::descriptor()->file()->name();
  // An enum value is named as a sibling of its enum, as in C++. That is why SERVING is asked for
  // directly under HealthCheckResponse, without ServingStatus in its name.
  const struct {
    std::string symbol, file;
  } cases[] = {
      {"Corvex", corvex},
      {"Corvex.buyProductList", corvex},
      {"BuyProductListReq", corvex},
      {"BuyProductListReq.entId", corvex},
      {"grpc.health.v1.Health", health},
      {"grpc.health.v1.Health.Watch", health},
      {"grpc.health.v1.HealthCheckResponse.ServingStatus", health},
      {"grpc.health.v1.HealthCheckResponse.SERVING", health},
      {"grpc.reflection.v1alpha.ServerReflection", reflection},
      {"grpc.reflection.v1alpha.ServerReflection.ServerReflectionInfo", reflection},
      {"grpc.reflection.v1alpha.ErrorResponse", reflection},
      {"corvex.reflection_test.Extendable.Inner", test},
      {"corvex.reflection_test.Extendable.Shade", test},
      {"corvex.reflection_test.second", test},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    const ServerReflectionResponse response = Ask(SymbolRequest(c.symbol));
    ASSERT_EQ(response.message_response_case(), ServerReflectionResponse::kFileDescriptorResponse);
    // The file that defines the symbol must come first, its imports after it. ExpectSelfContained
    // starts from this same first entry.
    EXPECT_EQ(Files(response)[0].name(), c.file);
    ExpectSelfContained(response);
  }
}

// The imports form a diamond: source_context.proto is reached both from api.proto and through
// type.proto, and must still arrive once. Four files are expected in all. Only the place of
// api.proto at the front is fixed; the multiset leaves the order of the other three open.
TEST(Reflection, SendsEveryDependencyOnce) {
  // api.proto imports type.proto and source_context.proto, and type.proto
  // imports source_context.proto again and any.proto.
  const ServerReflectionResponse response = Ask(SymbolRequest("google.protobuf.Api"));
  std::vector<std::string> names;
  for (const pb::FileDescriptorProto& file : Files(response)) names.push_back(file.name());
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names[0], "google/protobuf/api.proto");
  EXPECT_EQ(std::multiset<std::string>(names.begin(), names.end()),
            (std::multiset<std::string>{"google/protobuf/api.proto", "google/protobuf/any.proto",
                                        "google/protobuf/source_context.proto",
                                        "google/protobuf/type.proto"}));
  ExpectSelfContained(response);
}

TEST(Reflection, FindsAFileByName) {
  ServerReflectionRequest request;
  request.set_file_by_filename(BuyProductListReq::descriptor()->file()->name());
  const ServerReflectionResponse response = Ask(request);
  const std::vector<pb::FileDescriptorProto> files = Files(response);
  ASSERT_EQ(files.size(), 1u);
  pb::FileDescriptorProto want;
  // CopyTo turns the linked descriptor back into a proto, so equal bytes mean that the answer
  // neither lost nor changed anything in the file.
  BuyProductListReq::descriptor()->file()->CopyTo(&want);
  EXPECT_EQ(files[0].SerializeAsString(), want.SerializeAsString());
  EXPECT_EQ(files[0].service(0).name(), "Corvex");
}

TEST(Reflection, AnswersExtensionsOfAKnownType) {
  const std::string test = corvex::reflection_test::Extendable::descriptor()->file()->name();
  ServerReflectionRequest request;
  request.mutable_file_containing_extension()->set_containing_type(
      "corvex.reflection_test.Extendable");
  request.mutable_file_containing_extension()->set_extension_number(150);
  ServerReflectionResponse response = Ask(request);
  ASSERT_EQ(response.message_response_case(), ServerReflectionResponse::kFileDescriptorResponse);
  EXPECT_EQ(Files(response)[0].name(), test);

  // Plain and BuyProductListReq are known types without extensions. They get an empty list, not an
  // error, which sets them apart from the unknown type in the next test.
  const struct {
    std::string type;
    std::vector<int> numbers;
  } cases[] = {
      {"corvex.reflection_test.Extendable", {100, 150}},
      {"corvex.reflection_test.Plain", {}},
      {"BuyProductListReq", {}},
  };
  for (const auto& c : cases) {
    // The question is a oneof, so setting this one clears the extension question asked above, and
    // each round replaces the type of the round before. One request object can therefore be
    // reused.
    request.set_all_extension_numbers_of_type(c.type);
    response = Ask(request);
    ASSERT_EQ(response.message_response_case(),
              ServerReflectionResponse::kAllExtensionNumbersResponse)
        << c.type;
    EXPECT_EQ(response.all_extension_numbers_response().base_type_name(), c.type);
    const auto& numbers = response.all_extension_numbers_response().extension_number();
    // Compared as a vector, so the numbers must come in ascending order: 100, then 150.
    EXPECT_EQ(std::vector<int>(numbers.begin(), numbers.end()), c.numbers) << c.type;
  }
}

// Each case pairs a request with a piece of text that the error message has to mention, so that a
// caller can tell which name was not found.
TEST(Reflection, AnswersUnknownNamesWithNotFound) {
  std::vector<std::pair<ServerReflectionRequest, std::string>> cases;
  cases.emplace_back(SymbolRequest("NoSuchReq"), "NoSuchReq");
  cases.emplace_back(SymbolRequest("Corvex.noSuchMethod"), "Corvex.noSuchMethod");
  // An empty symbol leaves no name to quote, so the message is searched for the word "symbol"
  // instead.
  cases.emplace_back(SymbolRequest(""), "symbol");
  cases.emplace_back().first.set_file_by_filename("nope.proto");
  cases.back().second = "nope.proto";
  cases.emplace_back().first.set_all_extension_numbers_of_type("corvex.reflection_test.Nope");
  cases.back().second = "corvex.reflection_test.Nope";
  // This pointer leads into an element of the vector, and a later emplace_back may move the
  // elements. The request is therefore filled in completely before the next case is added.
  auto* unknown_number = cases.emplace_back().first.mutable_file_containing_extension();
  unknown_number->set_containing_type("corvex.reflection_test.Extendable");
  // The type is known but has only extensions 100 and 150, so here the number is what cannot be
  // found.
  unknown_number->set_extension_number(120);
  cases.back().second = "120";
  auto* unknown_type = cases.emplace_back().first.mutable_file_containing_extension();
  unknown_type->set_containing_type("Nope");
  unknown_type->set_extension_number(100);
  cases.back().second = "Nope";
  for (const auto& [request, mentions] : cases) {
    SCOPED_TRACE(request.ShortDebugString());
    const ServerReflectionResponse response = Ask(request);
    ASSERT_EQ(response.message_response_case(), ServerReflectionResponse::kErrorResponse);
    // 5 is gRPC's NOT_FOUND. It travels inside the response, so an unknown name does not end the
    // stream.
    EXPECT_EQ(response.error_response().error_code(), 5);
    EXPECT_NE(response.error_response().error_message().find(mentions), std::string::npos)
        << response.error_response().error_message();
    EXPECT_EQ(response.original_request().SerializeAsString(), request.SerializeAsString());
  }
}

TEST(Reflection, RefusesBytesThatAreNoRequest) {
  // Both bytes have the varint continuation bit set, so the input ends within its first tag and
  // cannot be parsed. The empty optional is what ReflectionCall turns into an INTERNAL status.
  EXPECT_EQ(AnswerReflection("\xff\xff", kServices), std::nullopt);
  // A request with no question (or one newer than this protocol) is answered,
  // with an error rather than silence, so the stream stays one answer per request.
  const ServerReflectionResponse response = Ask(ServerReflectionRequest());
  ASSERT_EQ(response.message_response_case(), ServerReflectionResponse::kErrorResponse);
  // 12 is gRPC's UNIMPLEMENTED.
  EXPECT_EQ(response.error_response().error_code(), 12);
}

}  // namespace
}  // namespace corvex::framework::internal
