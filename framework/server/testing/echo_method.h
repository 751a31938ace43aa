// The test method the server tests call: its answer carries the request's
// wait_empower_id back as its status, so a test sees which call it got.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "framework/call/call.h"
#include "rpc/pb/corvex.pb.h"

namespace corvex::testing {

inline grpc::Status Echo(framework::Call& call) {
  const auto& in = static_cast<const AddUsePersonReq&>(call.request());
  auto out = std::make_unique<AddUsePersonResp>();
  out->mutable_data()->set_status(in.wait_empower_id());
  call.set_response(std::move(out));
  return grpc::Status::OK;
}

inline std::string Request(int64_t wait_empower_id) {
  AddUsePersonReq request;
  request.set_wait_empower_id(wait_empower_id);
  return request.SerializeAsString();
}

}  // namespace corvex::testing
