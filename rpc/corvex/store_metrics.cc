/*
 * Registers callbacks that look up the store handles and pool statistics when they run, so
 * registration stores labels and member pointers but no readings. Gauges of one family share a
 * metric name and differ only in their labels. A null MySQL or document handle reads as 0, whereas
 * cache gauges are created only for the pools known at registration, so running this before the
 * stores are opened would leave those out.
 */
#include "rpc/corvex/store_metrics.h"

#include <string>

#include "entity/stores.h"
#include "framework/observability/observability.h"
#include "lib/redis/redis_pool.h"

namespace corvex::rpc {
namespace {

namespace obs = framework::observability;

void RegisterMysqlGauge(const char* state, int64_t mysql::PoolStats::*member) {
  obs::RegisterGauge(
      "store_mysql_connections", "MySQL pool connections by state.",
      [member] {
        // The handle is tested on each read; the member pointer then picks one counter, so
        // &PoolStats::idle reports Stats().idle.
        return entity::ZvMysql ? static_cast<double>(entity::ZvMysql->Stats().*member) : 0;
      },
      {{"state", state}});
}

// Redis pools are registered by code at start-up and never change afterwards.
void RegisterRedisGauges() {
  for (const auto& [code, stats] : redis::RedisPoolStats()) {
    (void)stats;
    // The callback outlives the loop, so it owns a copy of code.
    obs::RegisterGauge("store_redis_connections", "Cache pool connections (active includes idle).",
                       [code = code] {
                         // Takes a fresh snapshot, since the loop's stats would freeze the gauge
                         // at its start-up value.
                         const auto all = redis::RedisPoolStats();
                         const auto it = all.find(code);
                         return it == all.end() ? 0.0 : static_cast<double>(it->second.active);
                       },
                       {{"pool", code}, {"state", "active"}});
    obs::RegisterGauge("store_redis_connections", "Cache pool connections (active includes idle).",
                       [code = code] {
                         const auto all = redis::RedisPoolStats();
                         const auto it = all.find(code);
                         return it == all.end() ? 0.0 : static_cast<double>(it->second.idle);
                       },
                       {{"pool", code}, {"state", "idle"}});
  }
}

}  // namespace

void RegisterStoreGauges() {
  RegisterMysqlGauge("open", &mysql::PoolStats::open);
  RegisterMysqlGauge("idle", &mysql::PoolStats::idle);
  RegisterMysqlGauge("in_use", &mysql::PoolStats::in_use);
  RegisterMysqlGauge("waiting", &mysql::PoolStats::waiting);
  obs::RegisterGauge("store_mongo_operations", "Document operations holding a token.",
                     [] {
                       const auto& mgo = entity::Mgo;
                       return mgo && mgo->pool ? static_cast<double>(mgo->pool->held()) : 0;
                     },
                     {{"state", "running"}});
  obs::RegisterGauge("store_mongo_operations", "Document operations waiting for a token.",
                     [] {
                       const auto& mgo = entity::Mgo;
                       return mgo && mgo->pool ? static_cast<double>(mgo->pool->waiting()) : 0;
                     },
                     {{"state", "waiting"}});
  RegisterRedisGauges();
}

}  // namespace corvex::rpc
