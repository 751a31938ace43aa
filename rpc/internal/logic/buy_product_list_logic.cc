#include "rpc/internal/logic/buy_product_list_logic.h"

#include "rpc/internal/logic/operations.h"

namespace corvex::rpc::logic {

std::unique_ptr<::BuyProductListResp> BuyProductListLogic::BuyProductList(
    const ::BuyProductListReq& in) {
  return operations::BuyProductList(in);
}

}  // namespace corvex::rpc::logic
