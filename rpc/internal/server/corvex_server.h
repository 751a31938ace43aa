// CorvexServer, the adapter between the RPC server and the per-method logic:
// each operation makes the method's logic record for the call and returns
// its response, with no error of its own.
//
// It keeps the service context (svcCtx) and nothing a call changes, so one
// adapter serves every call concurrently. Each operation suspends the calling
// task while the stores answer (service/listings.h, service/seats.h).
#pragma once

#include <memory>

#include "framework/call/call.h"
#include "rpc/internal/svc/service_context.h"
#include "rpc/pb/corvex.pb.h"

namespace corvex::rpc::server {

class CorvexServer final {
 public:
  explicit CorvexServer(std::shared_ptr<const svc::ServiceContext> svcCtx)
      : svcCtx_(std::move(svcCtx)) {}

  std::unique_ptr<::AddUsePersonResp> AddUsePerson(framework::Call& ctx,
                                                   const ::AddUsePersonReq& in) const;
  std::unique_ptr<::BuyProductListResp> BuyProductList(framework::Call& ctx,
                                                       const ::BuyProductListReq& in) const;
  std::unique_ptr<::AddUsePersonResp> DelUsePerson(framework::Call& ctx,
                                                   const ::DelUsePersonReq& in) const;
  std::unique_ptr<::UsePersonListResp> UsePersonList(framework::Call& ctx,
                                                     const ::UsePersonListReq& in) const;

 private:
  const std::shared_ptr<const svc::ServiceContext> svcCtx_;
};

std::shared_ptr<CorvexServer> NewCorvexServer(std::shared_ptr<const svc::ServiceContext> svcCtx);

}  // namespace corvex::rpc::server
