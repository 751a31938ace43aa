// Gauges of the store pools for the metrics endpoint: MySQL connections
// (open, idle, in use, callers waiting), document operations running and
// waiting for a token, and cache connections per pool code. Read at every
// scrape. Call once, after the stores were opened.
#pragma once

namespace corvex::rpc {

void RegisterStoreGauges();

}  // namespace corvex::rpc
