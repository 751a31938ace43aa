/*
 * Answers one reflection request from the descriptors of the generated code linked into the
 * program. The request is parsed, a switch on its kind picks one helper, and that helper fills in
 * either its answer or an error in the same response. The three file lookups share one path, which
 * sends the file found together with its imports. No state is kept between requests, apart from a
 * static pointer set once.
 */
#include "framework/server/internal/builtin/reflection.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <algorithm>
#include <climits>
#include <set>

#include "framework/server/internal/builtin/health.pb.h"
#include "framework/server/internal/builtin/reflection.pb.h"

namespace corvex::framework::internal {
namespace {

namespace pb = google::protobuf;
namespace reflection = grpc::reflection::v1alpha;

// gRPC's status code numbers, written as integers because error_code is an integer field.
constexpr int kNotFound = 5;
constexpr int kUnimplemented = 12;

// Selects the error member of the response's oneof, so the peer sees an error in place of an
// answer while the stream itself goes on.
void Fail(reflection::ServerReflectionResponse* response, int code, std::string message) {
  reflection::ErrorResponse* error = response->mutable_error_response();
  error->set_error_code(code);
  error->set_error_message(std::move(message));
}

// Adds `file` and then every file it imports, transitively, each once: a
// peer builds the file from these alone, and a file imported along two paths
// must not arrive twice.
void AddFileWithDependencies(const pb::FileDescriptor* file, std::set<std::string>* sent,
                             reflection::FileDescriptorResponse* files) {
  // Marking the file before going into its imports is what keeps it from being added twice. If a
  // imports b and c, and both import d, the order is a, b, d, c: the second visit to d returns
  // here.
  if (!sent->insert(file->name()).second) return;
  pb::FileDescriptorProto proto;
  file->CopyTo(&proto);
  files->add_file_descriptor_proto(proto.SerializeAsString());
  for (int i = 0; i < file->dependency_count(); ++i) {
    AddFileWithDependencies(file->dependency(i), sent, files);
  }
}

void AnswerFile(const pb::FileDescriptor* file, reflection::ServerReflectionResponse* response) {
  // A fresh set for each answer makes every response complete by itself, even if an earlier one on
  // the same stream held some of these files.
  std::set<std::string> sent;
  AddFileWithDependencies(file, &sent, response->mutable_file_descriptor_response());
}

void ListServices(const std::vector<std::string>& services,
                  reflection::ServerReflectionResponse* response) {
  reflection::ListServiceResponse* list = response->mutable_list_services_response();
  for (const std::string& name : services) list->add_service()->set_name(name);
}

void FileByName(const std::string& name, reflection::ServerReflectionResponse* response) {
  // The name must match the path the file was registered under when its code was generated,
  // directories included; there is no search by base name.
  const pb::FileDescriptor* file = pb::DescriptorPool::generated_pool()->FindFileByName(name);
  if (file == nullptr) return Fail(response, kNotFound, "file not found: " + name);
  AnswerFile(file, response);
}

void FileContainingSymbol(const std::string& symbol,
                          reflection::ServerReflectionResponse* response) {
  // The symbol is a full name without a leading dot. It may be nested, such as a method of a
  // service or a field of a message, and still leads to the file that declares it.
  const pb::FileDescriptor* file =
      pb::DescriptorPool::generated_pool()->FindFileContainingSymbol(symbol);
  if (file == nullptr) return Fail(response, kNotFound, "symbol not found: " + symbol);
  AnswerFile(file, response);
}

void FileContainingExtension(const reflection::ExtensionRequest& request,
                             reflection::ServerReflectionResponse* response) {
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  const pb::Descriptor* type = pool->FindMessageTypeByName(request.containing_type());
  // Has to come before the extension lookup, which needs a real type; it also tells the peer which
  // of the two names was wrong.
  if (type == nullptr) {
    return Fail(response, kNotFound, "type not found: " + request.containing_type());
  }
  const pb::FieldDescriptor* extension =
      pool->FindExtensionByNumber(type, request.extension_number());
  if (extension == nullptr) {
    return Fail(response, kNotFound,
                "extension not found: " + std::to_string(request.extension_number()) + " of " +
                    request.containing_type());
  }
  // The file that declares the extension, which may differ from the one that declares the extended
  // type. The latter arrives as well, since the former must import it.
  AnswerFile(extension->file(), response);
}

void AllExtensionNumbers(const std::string& type_name,
                         reflection::ServerReflectionResponse* response) {
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  const pb::Descriptor* type = pool->FindMessageTypeByName(type_name);
  if (type == nullptr) return Fail(response, kNotFound, "type not found: " + type_name);
  std::vector<const pb::FieldDescriptor*> extensions;
  pool->FindAllExtensions(type, &extensions);
  std::vector<int> numbers;
  for (const pb::FieldDescriptor* extension : extensions) numbers.push_back(extension->number());
  // The pool promises no order for the extensions it finds, so sorting gives the peer the same
  // list each time: 120, 100 becomes 100, 120.
  std::sort(numbers.begin(), numbers.end());
  reflection::ExtensionNumberResponse* answer = response->mutable_all_extension_numbers_response();
  // Set even when there are no extensions: a known type without any gets its name and an empty
  // list, not an error.
  answer->set_base_type_name(type->full_name());
  for (int number : numbers) answer->add_extension_number(number);
}

}  // namespace

// Gives nullopt just for bytes that do not parse. A lookup that fails still gives a response, with
// the error inside it.
std::optional<std::string> AnswerReflection(std::string_view bytes,
                                            const std::vector<std::string>& services) {
  reflection::ServerReflectionRequest request;
  // The size test comes first because ParseFromArray takes an int, and a larger size would not
  // survive the cast.
  if (bytes.size() > INT_MAX ||
      !request.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return std::nullopt;
  }
  // The server answers health itself, with no generated class, so nothing else
  // refers to health.proto's generated code: referring to it here keeps the file
  // linked in, and so describable, wherever reflection is.
  static const pb::FileDescriptor* const health_file =
      grpc::health::v1::HealthCheckRequest::descriptor()->file();
  (void)health_file;
  reflection::ServerReflectionResponse response;
  response.set_valid_host(request.host());
  // The helpers read their names by reference from request, so it must stay intact until the
  // switch is done; only then is it moved into the response as the original request.
  switch (request.message_request_case()) {
    case reflection::ServerReflectionRequest::kListServices:
      ListServices(services, &response);
      break;
    case reflection::ServerReflectionRequest::kFileByFilename:
      FileByName(request.file_by_filename(), &response);
      break;
    case reflection::ServerReflectionRequest::kFileContainingSymbol:
      FileContainingSymbol(request.file_containing_symbol(), &response);
      break;
    case reflection::ServerReflectionRequest::kFileContainingExtension:
      FileContainingExtension(request.file_containing_extension(), &response);
      break;
    case reflection::ServerReflectionRequest::kAllExtensionNumbersOfType:
      AllExtensionNumbers(request.all_extension_numbers_of_type(), &response);
      break;
    case reflection::ServerReflectionRequest::MESSAGE_REQUEST_NOT_SET:
      // Also a request kind newer than this protocol, which parses as unset.
      Fail(&response, kUnimplemented, "no reflection request this server knows");
      break;
  }
  *response.mutable_original_request() = std::move(request);
  return response.SerializeAsString();
}

}  // namespace corvex::framework::internal
