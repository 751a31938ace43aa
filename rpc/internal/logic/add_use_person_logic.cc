/*
 * Passes the request to the seat operation and moves its by-value response into a message the
 * caller owns.
 */
#include "rpc/internal/logic/add_use_person_logic.h"

#include <memory>

#include "service/seats.h"

namespace corvex::rpc::logic {

std::unique_ptr<::AddUsePersonResp> AddUsePersonLogic::AddUsePerson(const ::AddUsePersonReq& in) {
  return std::make_unique<::AddUsePersonResp>(service::AddUsePerson(in));
}

}  // namespace corvex::rpc::logic
