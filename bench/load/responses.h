// Canned answers for the floors: the responses the real service gave, keyed by
// method and request, so that a floor server answers every request of a mix
// with the very bytes the service would send.
//
// The file (written by corvex_load --capture) holds one line a request:
// METHOD <tab> REQUEST_JSON <tab> RESPONSE_JSON. A line with only METHOD and
// a response (separated by a blank) sets the method's answer for every
// request. A request nobody captured gets the first response of its method,
// and a method without any gets an empty response.
//
// Loaded once, then read-only: safe to share between threads.
#pragma once

#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "rpc/pb/corvex.pb.h"

namespace corvex::bench {

// A fresh request or response message of a Corvex method; null for others.
inline std::unique_ptr<google::protobuf::Message> NewRequest(const std::string& method) {
  if (method == "buyProductList") return std::make_unique<BuyProductListReq>();
  if (method == "usePersonList") return std::make_unique<UsePersonListReq>();
  if (method == "addUsePerson") return std::make_unique<AddUsePersonReq>();
  if (method == "delUsePerson") return std::make_unique<DelUsePersonReq>();
  return nullptr;
}

inline std::unique_ptr<google::protobuf::Message> NewResponse(const std::string& method) {
  if (method == "buyProductList") return std::make_unique<BuyProductListResp>();
  if (method == "usePersonList") return std::make_unique<UsePersonListResp>();
  if (method == "addUsePerson" || method == "delUsePerson")
    return std::make_unique<AddUsePersonResp>();
  return nullptr;
}

class CannedResponses {
 public:
  // False, with the reason in *error, when the file cannot be read or a line
  // does not parse.
  bool Load(const std::string& file, std::string* error) {
    std::ifstream in(file);
    if (!in) {
      *error = "cannot read responses file " + file;
      return false;
    }
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::string method, request_json, response_json;
      const size_t tab1 = line.find('\t');
      if (tab1 != std::string::npos) {
        const size_t tab2 = line.find('\t', tab1 + 1);
        if (tab2 == std::string::npos) {
          *error = "bad responses line: " + line;
          return false;
        }
        method = line.substr(0, tab1);
        request_json = line.substr(tab1 + 1, tab2 - tab1 - 1);
        response_json = line.substr(tab2 + 1);
      } else {
        const size_t blank = line.find(' ');
        method = line.substr(0, blank);
        response_json = blank == std::string::npos ? "{}" : line.substr(blank + 1);
      }
      auto response = NewResponse(method);
      if (!response ||
          !google::protobuf::util::JsonStringToMessage(response_json, response.get()).ok()) {
        *error = "bad response in line: " + line.substr(0, 200);
        return false;
      }
      std::string key;
      if (!request_json.empty()) {
        auto request = NewRequest(method);
        if (!google::protobuf::util::JsonStringToMessage(request_json, request.get()).ok()) {
          *error = "bad request in line: " + line.substr(0, 200);
          return false;
        }
        key = request->SerializeAsString();
      }
      std::shared_ptr<const google::protobuf::Message> shared(std::move(response));
      auto& by_request = methods_[method];
      if (!defaults_.count(method)) defaults_[method] = shared;
      if (!request_json.empty()) by_request.emplace(std::move(key), shared);
    }
    return true;
  }

  // The answer to `request` of `method`; null when the method has none.
  const google::protobuf::Message* Find(const std::string& method,
                                        const google::protobuf::Message& request) const {
    const auto m = methods_.find(method);
    if (m != methods_.end()) {
      const auto r = m->second.find(request.SerializeAsString());
      if (r != m->second.end()) return r->second.get();
    }
    const auto d = defaults_.find(method);
    return d == defaults_.end() ? nullptr : d->second.get();
  }

 private:
  std::map<std::string, std::map<std::string, std::shared_ptr<const google::protobuf::Message>>>
      methods_;
  std::map<std::string, std::shared_ptr<const google::protobuf::Message>> defaults_;
};

}  // namespace corvex::bench
