// A target that names every instance registered under a key rather than one
// address: "etcd://HOST:PORT[,HOST:PORT...]/KEY". The hosts are etcd members,
// tried in order; KEY is the key the instances register under (each as
// KEY/<lease>).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvex::framework::registry {

struct EtcdTarget {
  std::vector<std::string> hosts;  // "host:port"
  std::string key;                 // without a trailing "/"
};

// True when the target asks for the registry rather than one address.
bool IsEtcdTarget(std::string_view target);

// The parsed target, or nothing with the reason in `error`.
std::optional<EtcdTarget> ParseEtcdTarget(std::string_view target, std::string* error);

}  // namespace corvex::framework::registry
