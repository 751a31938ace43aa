/*
 * Turns client settings into a libmongoc URI object in two stages. The host list alone is
 * assembled as text and parsed, which lets libmongoc judge the entries; the options, credentials
 * and replica set are then applied to the parsed object. The first refusal at either stage ends
 * the work with a null result and a reason, and the UriPtr frees a half-configured URI.
 */
#include "lib/mongodb/client_uri.h"

#include <algorithm>
#include <limits>

namespace corvex::mongodb {
namespace {

constexpr int32_t kConnectTimeoutMs = 3000;
constexpr int32_t kMaxIdleTimeMs = 2 * 60 * 60 * 1000;

// Characters that would end the host list and start another part of the URI.
bool ReshapesUri(std::string_view host) {
  return host.find_first_of("/?@") != std::string_view::npos;
}

}  // namespace

UriPtr BuildClientUri(const ClientSettings& settings, std::string* error) {
  std::string text = "mongodb://";
  size_t start = 0;
  // For "a:1,b:2" the first pass takes "a:1" and moves start to 4; the second finds no comma, and
  // substr cuts the oversized length at the end of the text.
  for (;;) {
    const size_t comma = settings.hosts.find(',', start);
    const std::string_view host = settings.hosts.substr(start, comma - start);
    if (ReshapesUri(host)) {
      *error = "host \"" + std::string(host) + "\" holds one of the characters / ? @";
      return nullptr;
    }
    // Start is 0 only for the first part, so an empty first entry still gets its comma and reaches
    // the parser.
    if (start > 0) text += ',';
    text += host;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  text += '/';

  bson_error_t parse_error;
  UriPtr uri(mongoc_uri_new_with_error(text.c_str(), &parse_error));
  if (!uri) {
    *error = parse_error.message;
    return nullptr;
  }
  // Clamping comes before the narrowing cast: 0 becomes 1, and 2^40 becomes 2147483647 instead of
  // losing its upper bits.
  const auto pool_size = static_cast<int32_t>(
      std::clamp<int64_t>(settings.max_pool_size, 1, std::numeric_limits<int32_t>::max()));
  bool ok =
      mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_CONNECTTIMEOUTMS, kConnectTimeoutMs) &&
      mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_MAXIDLETIMEMS, kMaxIdleTimeMs) &&
      mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_MAXPOOLSIZE, pool_size);
  // The setters need NUL-terminated text, which a string_view does not promise, hence the
  // temporary strings.
  if (ok && !settings.user_name.empty() && !settings.password.empty()) {
    ok = mongoc_uri_set_username(uri.get(), std::string(settings.user_name).c_str()) &&
         mongoc_uri_set_password(uri.get(), std::string(settings.password).c_str());
  }
  if (ok && !settings.repl_set.empty()) {
    ok = mongoc_uri_set_option_as_utf8(uri.get(), MONGOC_URI_REPLICASET,
                                       std::string(settings.repl_set).c_str()) &&
         mongoc_uri_set_option_as_bool(uri.get(), MONGOC_URI_DIRECTCONNECTION, false);
  }
  if (!ok) {
    *error = "the client options were refused (user name, password or replica set is not UTF-8)";
    return nullptr;
  }
  return uri;
}

}  // namespace corvex::mongodb
