// The per-call record of DelUsePerson: made for one call by NewDelUsePersonLogic, it
// holds the call, the service context and a logger bound to the call, which
// is where logic of the method itself would live. It answers with the
// operation's response and no error. Used by one call on one thread.
// DelUsePerson suspends the calling task while the operation waits on the
// stores (service/seats.h).
#pragma once

#include <memory>

#include "framework/call/call.h"
#include "framework/call/call_logger.h"
#include "rpc/internal/svc/service_context.h"
#include "rpc/pb/corvex.pb.h"

namespace corvex::rpc::logic {

class DelUsePersonLogic {
 public:
  DelUsePersonLogic(framework::Call& ctx, const svc::ServiceContext& svcCtx)
      : ctx_(ctx), svcCtx_(svcCtx), Logger_(ctx) {}

  std::unique_ptr<::AddUsePersonResp> DelUsePerson(const ::DelUsePersonReq& in);

 private:
  [[maybe_unused]] framework::Call& ctx_;
  [[maybe_unused]] const svc::ServiceContext& svcCtx_;
  [[maybe_unused]] const framework::CallLogger Logger_;
};

inline DelUsePersonLogic NewDelUsePersonLogic(framework::Call& ctx,
                                              const svc::ServiceContext& svcCtx) {
  return DelUsePersonLogic(ctx, svcCtx);
}

}  // namespace corvex::rpc::logic
