// The entitlement operations behind the four methods, as the logic records
// call them: each takes the request and returns a new response; none reports
// an error (a failure shows only in the response's content). Each suspends
// the calling task while the stores answer.
#pragma once

#include <memory>

#include "rpc/pb/corvex.pb.h"

namespace corvex::rpc::logic::operations {

std::unique_ptr<::BuyProductListResp> BuyProductList(const ::BuyProductListReq& in);
std::unique_ptr<::UsePersonListResp> UsePersonList(const ::UsePersonListReq& in);
std::unique_ptr<::AddUsePersonResp> AddUsePerson(const ::AddUsePersonReq& in);
std::unique_ptr<::AddUsePersonResp> DelUsePerson(const ::DelUsePersonReq& in);

}  // namespace corvex::rpc::logic::operations
