/*
 * Builds the table that lets the RPC server find, decode and run the four methods.
 * CorvexServiceDesc makes one entry per method through the Method template, which ties a request
 * type and a response type to a member function of the adapter. RegisterCorvexServer hands the
 * finished table to the server.
 */
#include "rpc/internal/server/register_corvex_server.h"

#include <string>
#include <utility>

namespace corvex::rpc::server {
namespace {

template <class Req, class Resp>
using Operation = std::unique_ptr<Resp> (CorvexServer::*)(framework::Call&, const Req&) const;

// The handler of one method: the request is already decoded into a Req (the
// method's prototype), the interceptors have run; the adapter's answer
// becomes the call's response, with no error of its own.
template <class Req, class Resp>
framework::MethodDesc Method(std::string name, std::string label, Operation<Req, Resp> operation,
                             std::shared_ptr<const CorvexServer> srv) {
  framework::MethodDesc method;
  method.name = std::move(name);
  method.label = std::move(label);
  // The server decodes into this type, which is what makes the static_cast in the handler valid;
  // the two must name the same Req.
  method.request_prototype = &Req::default_instance();
  // The handler owns a share of the adapter, so the adapter lives as long as any handler does.
  method.handler = [srv = std::move(srv), operation](framework::Call& call) {
    const auto& in = static_cast<const Req&>(call.request());
    call.set_response(((*srv).*operation)(call, in));
    return grpc::Status::OK;
  };
  return method;
}

}  // namespace

framework::ServiceDesc CorvexServiceDesc(std::shared_ptr<const CorvexServer> srv) {
  framework::ServiceDesc desc;
  desc.service_name = "Corvex";
  desc.metadata = "corvex.proto";
  desc.methods.push_back(Method<::BuyProductListReq, ::BuyProductListResp>(
      "buyProductList", "/Corvex/BuyProductList", &CorvexServer::BuyProductList, srv));
  desc.methods.push_back(Method<::UsePersonListReq, ::UsePersonListResp>(
      "usePersonList", "/Corvex/UsePersonList", &CorvexServer::UsePersonList, srv));
  desc.methods.push_back(Method<::AddUsePersonReq, ::AddUsePersonResp>(
      "addUsePerson", "/Corvex/AddUsePerson", &CorvexServer::AddUsePerson, srv));
  // Answers with AddUsePersonResp; there is no separate response type for removal.
  desc.methods.push_back(Method<::DelUsePersonReq, ::AddUsePersonResp>(
      "delUsePerson", "/Corvex/DelUsePerson", &CorvexServer::DelUsePerson, srv));
  return desc;
}

void RegisterCorvexServer(framework::RpcServer& server, std::shared_ptr<const CorvexServer> srv) {
  server.RegisterService(CorvexServiceDesc(std::move(srv)));
}

}  // namespace corvex::rpc::server
