// Registers the service Corvex, served by a CorvexServer, with the RPC
// server: the four lower-case routed method names, the capitalised labels the
// interceptors see ("/Corvex/BuyProductList", ...), and the request message
// each call is decoded into. Called from the server's registrar at start.
#pragma once

#include <memory>

#include "framework/call/service_desc.h"
#include "framework/server/server.h"
#include "rpc/internal/server/corvex_server.h"

namespace corvex::rpc::server {

// The description of Corvex with handlers that call srv.
framework::ServiceDesc CorvexServiceDesc(std::shared_ptr<const CorvexServer> srv);

void RegisterCorvexServer(framework::RpcServer& server, std::shared_ptr<const CorvexServer> srv);

}  // namespace corvex::rpc::server
