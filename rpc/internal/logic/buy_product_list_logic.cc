/*
 * Runs the enterprise's product listing for one call and hands the by-value result back as a heap
 * message the caller owns.
 */
#include "rpc/internal/logic/buy_product_list_logic.h"

#include <memory>

#include "service/listings.h"

namespace corvex::rpc::logic {

std::unique_ptr<::BuyProductListResp> BuyProductListLogic::BuyProductList(
    const ::BuyProductListReq& in) {
  return std::make_unique<::BuyProductListResp>(service::BuyProductList(in));
}

}  // namespace corvex::rpc::logic
