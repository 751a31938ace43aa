#include "rpc/internal/logic/del_use_person_logic.h"

#include "rpc/internal/logic/operations.h"

namespace corvex::rpc::logic {

std::unique_ptr<::AddUsePersonResp> DelUsePersonLogic::DelUsePerson(const ::DelUsePersonReq& in) {
  return operations::DelUsePerson(in);
}

}  // namespace corvex::rpc::logic
