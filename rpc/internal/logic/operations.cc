#include "rpc/internal/logic/operations.h"

namespace corvex::rpc::logic::operations {

// Scaffolding until the entitlement operations land: the empty answers that
// the operations give when nothing is found or nothing was written.

std::unique_ptr<::BuyProductListResp> BuyProductList(const ::BuyProductListReq&) {
  return std::make_unique<::BuyProductListResp>();
}

std::unique_ptr<::UsePersonListResp> UsePersonList(const ::UsePersonListReq&) {
  return std::make_unique<::UsePersonListResp>();
}

std::unique_ptr<::AddUsePersonResp> AddUsePerson(const ::AddUsePersonReq&) {
  auto resp = std::make_unique<::AddUsePersonResp>();
  resp->mutable_data();  // the result is always present, status 0 included
  return resp;
}

std::unique_ptr<::AddUsePersonResp> DelUsePerson(const ::DelUsePersonReq&) {
  auto resp = std::make_unique<::AddUsePersonResp>();
  resp->mutable_data();
  return resp;
}

}  // namespace corvex::rpc::logic::operations
