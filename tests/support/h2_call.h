// One unary gRPC call over a bare HTTP/2 connection, for tests that must see
// the server's own answer to a deadline.
//
// A gRPC client enforces the deadline it sends: it gives up when its own clock
// runs out and resets the stream, and its clock started before the server's
// (which starts when the call arrives), so a server that honours the same
// deadline meets a cancel first. This caller sends the deadline (a
// "grpc-timeout" header among `headers`) and never resets: whatever ends the
// call is the server's doing.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "framework/server/testing/raw_client.h"

namespace corvex::testing {

// Calls path ("/Service/method") on target ("127.0.0.1:PORT") with the
// request message and extra request headers. The answer's status, its
// grpc-message as sent, and the first message; code UNKNOWN with message "no
// answer: ..." when the connection fails or nothing ends the call within
// `patience`.
RawReply H2Call(const std::string& target, const std::string& path, const std::string& request,
                const std::vector<std::pair<std::string, std::string>>& headers = {},
                std::chrono::seconds patience = std::chrono::seconds(30));

}  // namespace corvex::testing
