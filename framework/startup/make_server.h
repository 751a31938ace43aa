// The composition root of the RPC server: turns the framework keys of the
// configuration into a ready RpcServer.
//
// MustNewServer, in this order: when Auth is set, checks the credential store
// settings ("empty redis host", "empty redis type", "empty redis key": the
// first that fails); names the server; enables reflection in modes dev and
// test; sets up the service's logging, metrics endpoint, tracing and
// statistics, in that order (service_setup.h); builds the interceptor chain
// (interceptor_list.h) and the server, with registry publication. Any failure
// writes one dated line on standard error and ends the process with status 1.
// register_fn is called by Start to register the services.
#pragma once

#include <functional>
#include <memory>

#include "framework/config/settings.h"
#include "framework/server/server.h"

namespace corvex::framework {

std::unique_ptr<RpcServer> MustNewServer(const config::ServerSettings& c,
                                         std::function<void(RpcServer&)> register_fn);

}  // namespace corvex::framework
