// The description of one RPC service as the server registers it.
//
// A service is a name and its unary methods. Each method names the path part
// it is routed by (case-sensitive, as callers write it), the label the
// interceptors see, a prototype of its request message (the server decodes
// every call into a fresh copy of it) and the handler that runs the operation.
//
// Plain values. The server copies the description at registration and keeps
// the copy (and so every handler) for its own lifetime.
#pragma once

#include <google/protobuf/message.h>

#include <string>
#include <vector>

#include "framework/call/call.h"

namespace corvex::framework {

struct MethodDesc {
  std::string name;   // routed name: the call's path is "/" + service + "/" + name
  std::string label;  // "/Corvex/BuyProductList": what logs, metrics and breakers see
  const google::protobuf::Message* request_prototype = nullptr;  // not owned; static
  MethodHandler handler;
};

struct ServiceDesc {
  std::string service_name;
  std::vector<MethodDesc> methods;
  std::string metadata;  // the .proto file the service comes from
};

}  // namespace corvex::framework
