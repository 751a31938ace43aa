/*
 * Fetches the seat holders of one purchased product and returns the by-value listing as a message
 * the caller owns.
 */
#include "rpc/internal/logic/use_person_list_logic.h"

#include <memory>

#include "service/listings.h"

namespace corvex::rpc::logic {

std::unique_ptr<::UsePersonListResp> UsePersonListLogic::UsePersonList(
    const ::UsePersonListReq& in) {
  return std::make_unique<::UsePersonListResp>(service::UsePersonList(in));
}

}  // namespace corvex::rpc::logic
