/*
 * Picks the UNIMPLEMENTED text for a path by splitting it into service and method and looking the
 * service up.
 */
#include "framework/server/internal/grpc/unknown_path.h"

namespace corvex::framework::internal {
grpc::Status UnknownPathStatus(std::string_view path,
                               const std::set<std::string, std::less<>>& known) {
  std::string_view name = path;
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  // Splitting at the last slash reads "/a/b/C" as service "a/b" and method "C". The leading slash
  // is already gone, so "/Foo" has none left and is malformed.
  const auto slash = name.rfind('/');
  if (slash == std::string_view::npos) {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                        "malformed method name: \"" + std::string(path) + "\"");
  }
  const std::string service(name.substr(0, slash));
  const std::string method(name.substr(slash + 1));
  if (known.find(service) == known.end()) {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown service " + service);
  }
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                      "unknown method " + method + " for service " + service);
}

}  // namespace corvex::framework::internal
