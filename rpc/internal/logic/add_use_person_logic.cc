#include "rpc/internal/logic/add_use_person_logic.h"

#include "rpc/internal/logic/operations.h"

namespace corvex::rpc::logic {

std::unique_ptr<::AddUsePersonResp> AddUsePersonLogic::AddUsePerson(const ::AddUsePersonReq& in) {
  return operations::AddUsePerson(in);
}

}  // namespace corvex::rpc::logic
