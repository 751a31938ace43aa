// The connection URI of the document client, built from a handle's settings.
//
// Hosts are the address text split at every ","; the parts go in as they are
// (an empty part stays and makes the URI invalid). Everything else goes in
// through libmongoc's setters, never through the URI text, so a password never
// appears in a URI string or in a parse error: connectTimeoutMS 3000,
// maxIdleTimeMS 7200000, maxPoolSize, credentials only when user name and
// password are both set, replicaSet with directConnection=false only when a
// replica-set name is set. Pure; safe from any thread.
#pragma once

#include <mongoc/mongoc.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace corvex::mongodb {

struct ClientSettings {
  std::string_view hosts = {};  // host:port entries separated by ","
  int64_t max_pool_size = 1;
  std::string_view user_name = {};
  std::string_view password = {};
  std::string_view repl_set = {};
};

struct UriDeleter {
  void operator()(mongoc_uri_t* uri) const { mongoc_uri_destroy(uri); }
};
using UriPtr = std::unique_ptr<mongoc_uri_t, UriDeleter>;

// The URI, or null with the reason in *error.
UriPtr BuildClientUri(const ClientSettings& settings, std::string* error);

}  // namespace corvex::mongodb
