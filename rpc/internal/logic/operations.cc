/*
 * Gives each of the four service operations a form that returns a heap-allocated message owned by
 * the caller. The service functions return by value, so each wrapper only moves that result into
 * the new message; reading, writing and failure handling all stay in the service layer.
 */
#include "rpc/internal/logic/operations.h"

#include <utility>

#include "service/listings.h"
#include "service/seats.h"

namespace corvex::rpc::logic::operations {

std::unique_ptr<::BuyProductListResp> BuyProductList(const ::BuyProductListReq& in) {
  return std::make_unique<::BuyProductListResp>(service::BuyProductList(in));
}

std::unique_ptr<::UsePersonListResp> UsePersonList(const ::UsePersonListReq& in) {
  return std::make_unique<::UsePersonListResp>(service::UsePersonList(in));
}

std::unique_ptr<::AddUsePersonResp> AddUsePerson(const ::AddUsePersonReq& in) {
  return std::make_unique<::AddUsePersonResp>(service::AddUsePerson(in));
}

std::unique_ptr<::AddUsePersonResp> DelUsePerson(const ::DelUsePersonReq& in) {
  return std::make_unique<::AddUsePersonResp>(service::DelUsePerson(in));
}

}  // namespace corvex::rpc::logic::operations
