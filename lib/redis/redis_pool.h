// The process-wide registry of cache pools by code, and key deletion.
//
// InitRedisBySize builds a new registry from the address list (addr_list.h)
// and swaps it in as a whole; start-up calls it once, before requests are
// served. It opens no connection: each pool dials when it first needs one, and
// a failed dial logs "redis addr [<address>] init error:[<reason>]". Readers
// take the registry that is current when they start, so a swap never pulls a
// pool out from under a running Del.
//
// Del runs under Catch (the platform's `catch`, shared with the document layer
// in lib/common/recover.h): a code that the registry does not hold raises a
// failure that is logged with its stack lines, and Del gives false. Every other
// error, a refused or exhausted connection included, is logged as
// "redisutil-DELError <reason>" and gives false.
//
// All functions are safe from any thread. Del suspends the calling task while
// it dials a connection and while the server takes the command and answers;
// RedisPool, InitRedisBySize and RedisPoolStats never wait.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/redis/connection_pool.h"

namespace corvex::redis {

using Registry = std::map<std::string, std::shared_ptr<ConnectionPool>, std::less<>>;

// The current registry (empty until InitRedisBySize runs).
std::shared_ptr<const Registry> RedisPool();

// Replaces the registry by one pool per entry of addrs, each with at most
// maxSize open connections, at most maxIdle idle ones and an idle time-out of
// timeoutSeconds (see ConnectionPool for 0). A code given twice keeps its last
// entry; an entry without "=" gets a pool that can never connect.
void InitRedisBySize(std::string_view addrs, int maxSize, int maxIdle, int timeoutSeconds);

// Sends one DEL with all keys as its arguments, in order, on the pool of code.
// True when the server answered without an error, however many keys it
// removed; DEL without keys is an error of the server.
bool Del(std::string_view code, const std::vector<std::string>& keys);

// Connection counts of every pool, for metrics.
std::map<std::string, PoolStats, std::less<>> RedisPoolStats();

}  // namespace corvex::redis
