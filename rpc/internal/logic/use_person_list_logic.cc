#include "rpc/internal/logic/use_person_list_logic.h"

#include "rpc/internal/logic/operations.h"

namespace corvex::rpc::logic {

std::unique_ptr<::UsePersonListResp> UsePersonListLogic::UsePersonList(
    const ::UsePersonListReq& in) {
  return operations::UsePersonList(in);
}

}  // namespace corvex::rpc::logic
