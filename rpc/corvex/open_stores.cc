/*
 * Maps the loaded configuration onto the initialisers of the three stores, one after another; it
 * keeps no state and returns nothing, so a caller cannot tell from it whether a store opened.
 */
#include "rpc/corvex/open_stores.h"

#include "entity/stores.h"
#include "lib/redis/redis_pool.h"

namespace corvex::rpc {

namespace {

// Every cache pool: at most 100 connections, 30 kept idle, idle ones closed
// after 300 seconds.
constexpr int kCacheMaxActive = 100;
constexpr int kCacheMaxIdle = 30;
constexpr int kCacheIdleSeconds = 300;

}  // namespace

void OpenStores(const config::Config& c) {
  const config::MysqlSettings& zorva = c.Mysql.Zorva;
  entity::InitMysql(entity::MysqlRecord{
      .Address = zorva.Address,
      .UserName = zorva.UserName,
      .PassWord = zorva.PassWord,
      .DBName = zorva.DBName,
      .MaxOpenConns = zorva.MaxOpenConns,
      .MaxIdleConns = zorva.MaxIdleConns,
  });
  const config::MongoSettings& lumo = c.Mongo.Lumo;
  entity::InitMongo(lumo.MongodbAddr, lumo.DbName, lumo.Size);
  // The limits count per pool, not in total: two codes in RedisAddrs allow up to 200 connections.
  redis::InitRedisBySize(c.RedisAddrs, kCacheMaxActive, kCacheMaxIdle, kCacheIdleSeconds);
}

}  // namespace corvex::rpc
