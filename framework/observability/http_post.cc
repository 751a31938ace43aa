/*
 * Splits a URL into the origin a client connects to and the path it asks for, then sends one
 * blocking JSON POST there. Failures come back as values: nullopt from the parser, a text from the
 * sender. No state is kept between calls.
 */
#include "framework/observability/http_post.h"

#include <httplib.h>

namespace corvex::framework::observability {

std::optional<HttpTarget> ParseHttpUrl(std::string_view url, std::string_view default_path) {
  std::string scheme = "http";
  if (const auto sep = url.find("://"); sep != std::string_view::npos) {
    scheme = std::string(url.substr(0, sep));
    url.remove_prefix(sep + 3);
  }
  if (scheme != "http" && scheme != "https") return std::nullopt;
  const auto slash = url.find('/');
  const std::string_view authority = url.substr(0, slash);
  if (authority.empty()) return std::nullopt;
  HttpTarget target;
  target.origin = scheme + "://" + std::string(authority);
  // A lone trailing slash counts as no path: in "collector:4318/" it is the last character, so
  // `default_path` is used.
  if (slash != std::string_view::npos && slash + 1 < url.size()) {
    target.path = std::string(url.substr(slash));
  } else {
    target.path = default_path.empty() ? "/" : std::string(default_path);
  }
  return target;
}

std::optional<std::string> PostJson(const HttpTarget& target, const std::string& body,
                                    std::chrono::milliseconds timeout) {
  httplib::Client client(target.origin);
  // Each phase gets the full timeout, so a whole request can last longer than `timeout`.
  client.set_connection_timeout(timeout);
  client.set_read_timeout(timeout);
  client.set_write_timeout(timeout);
  const auto result = client.Post(target.path, body, "application/json");
  // No result means no HTTP answer at all, such as a refused connection, so there is no status to
  // read.
  if (!result)
    return "POST " + target.origin + target.path + ": " + httplib::to_string(result.error());
  if (result->status < 200 || result->status >= 300) {
    return "POST " + target.origin + target.path + ": HTTP " + std::to_string(result->status);
  }
  return std::nullopt;
}

}  // namespace corvex::framework::observability
