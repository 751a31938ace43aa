// How to reach the etcd cluster that holds the service registry.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace corvex::framework::registry {

struct RegistryOptions {
  std::vector<std::string> Hosts;  // "host:port"; an http:// or https:// prefix is ignored
  std::string Key;                 // the service's key; entries are Key + "/" + lease id
  std::string User;                // the account is used only when User and Pass are both set
  std::string Pass;
  std::string CertFile;  // TLS is used only when the three files are all set
  std::string CertKeyFile;
  std::string CACertFile;
  bool InsecureSkipVerify = false;
  // How long one host may take to accept a connection before the next is tried.
  std::chrono::milliseconds DialTimeout{3000};
};

}  // namespace corvex::framework::registry
