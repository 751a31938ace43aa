/*
 * Revokes through the seat operation and returns the outcome in the same response type that
 * granting uses.
 */
#include "rpc/internal/logic/del_use_person_logic.h"

#include <memory>

#include "service/seats.h"

namespace corvex::rpc::logic {

std::unique_ptr<::AddUsePersonResp> DelUsePersonLogic::DelUsePerson(const ::DelUsePersonReq& in) {
  return std::make_unique<::AddUsePersonResp>(service::DelUsePerson(in));
}

}  // namespace corvex::rpc::logic
