/*
 * Routes each RPC operation to a logic record created just for that call. The record is a
 * temporary that borrows the call and the service context, and it is gone once the statement ends;
 * only the response, owned by the caller, outlives it. The adapter itself changes nothing.
 */
#include "rpc/internal/server/corvex_server.h"

#include "rpc/internal/logic/add_use_person_logic.h"
#include "rpc/internal/logic/buy_product_list_logic.h"
#include "rpc/internal/logic/del_use_person_logic.h"
#include "rpc/internal/logic/use_person_list_logic.h"

namespace corvex::rpc::server {

// Dereferences svcCtx_ without a check, as the other three operations do, so the adapter must be
// built with a non-null context.
std::unique_ptr<::AddUsePersonResp> CorvexServer::AddUsePerson(framework::Call& ctx,
                                                               const ::AddUsePersonReq& in) const {
  return logic::NewAddUsePersonLogic(ctx, *svcCtx_).AddUsePerson(in);
}

std::unique_ptr<::BuyProductListResp> CorvexServer::BuyProductList(
    framework::Call& ctx, const ::BuyProductListReq& in) const {
  return logic::NewBuyProductListLogic(ctx, *svcCtx_).BuyProductList(in);
}

std::unique_ptr<::AddUsePersonResp> CorvexServer::DelUsePerson(framework::Call& ctx,
                                                               const ::DelUsePersonReq& in) const {
  return logic::NewDelUsePersonLogic(ctx, *svcCtx_).DelUsePerson(in);
}

std::unique_ptr<::UsePersonListResp> CorvexServer::UsePersonList(
    framework::Call& ctx, const ::UsePersonListReq& in) const {
  return logic::NewUsePersonListLogic(ctx, *svcCtx_).UsePersonList(in);
}

std::shared_ptr<CorvexServer> NewCorvexServer(std::shared_ptr<const svc::ServiceContext> svcCtx) {
  return std::make_shared<CorvexServer>(std::move(svcCtx));
}

}  // namespace corvex::rpc::server
