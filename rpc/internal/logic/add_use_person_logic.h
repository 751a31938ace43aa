// The per-call record of AddUsePerson: made for one call by NewAddUsePersonLogic, it
// holds the call, the service context and a logger bound to the call, which
// is where logic of the method itself would live. It answers with the
// operation's response and no error. Used by one call on one thread.
// AddUsePerson suspends the calling task while the operation waits on the
// stores (service/seats.h).
#pragma once

#include <memory>

#include "framework/call/call.h"
#include "framework/call/call_logger.h"
#include "rpc/internal/svc/service_context.h"
#include "rpc/pb/corvex.pb.h"

namespace corvex::rpc::logic {

class AddUsePersonLogic {
 public:
  AddUsePersonLogic(framework::Call& ctx, const svc::ServiceContext& svcCtx)
      : ctx_(ctx), svcCtx_(svcCtx), Logger_(ctx) {}

  std::unique_ptr<::AddUsePersonResp> AddUsePerson(const ::AddUsePersonReq& in);

 private:
  [[maybe_unused]] framework::Call& ctx_;
  [[maybe_unused]] const svc::ServiceContext& svcCtx_;
  [[maybe_unused]] const framework::CallLogger Logger_;
};

inline AddUsePersonLogic NewAddUsePersonLogic(framework::Call& ctx,
                                              const svc::ServiceContext& svcCtx) {
  return AddUsePersonLogic(ctx, svcCtx);
}

}  // namespace corvex::rpc::logic
