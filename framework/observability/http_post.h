// Posting JSON to a collector or a statistics receiver.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace corvex::framework::observability {

struct HttpTarget {
  std::string origin;  // scheme://host:port, what the HTTP client connects to
  std::string path;    // starts with '/'
};

// Pure: splits `url` into origin and path. A URL without a scheme is taken as
// http://; one without a path gets `default_path` ("/" when that is empty).
// Nothing when the URL has no host or an unsupported scheme.
std::optional<HttpTarget> ParseHttpUrl(std::string_view url, std::string_view default_path = "");

// POSTs `body` as application/json; the error text, or nothing on a 2xx answer.
std::optional<std::string> PostJson(const HttpTarget& target, const std::string& body,
                                    std::chrono::milliseconds timeout);

}  // namespace corvex::framework::observability
