#include "entity/stores.h"

#include <utility>

#include "framework/log/log.h"

namespace corvex::entity {

std::shared_ptr<mysql::Mysql> ZvMysql;
std::shared_ptr<mongodb::MongodbSim> Mgo;

void InitMysql(const MysqlRecord& n) {
  auto handle = std::make_shared<mysql::Mysql>();
  handle->Address = n.Address;
  handle->UserName = n.UserName;
  handle->PassWord = n.PassWord;
  handle->DBName = n.DBName;
  handle->MaxOpenConns = n.MaxOpenConns;
  handle->MaxIdleConns = n.MaxIdleConns;
  // Published before Init so that the handle exists even when Init finds the
  // server down; later calls then reconnect on demand.
  ZvMysql = handle;
  handle->Init();
  framework::log::Info("初始化mysql");
}

void InitMongo(std::string addr, std::string db, int64_t size) {
  Mgo = mongodb::NewMgo(std::move(addr), std::move(db), size);
  // The handle is never closed: keep one reference past static destruction,
  // so process exit does not tear the client down (libmongoc would end the
  // sessions of a store that may be gone, and say so on standard error).
  static auto* const kept_open = new std::shared_ptr<mongodb::MongodbSim>(Mgo);
  *kept_open = Mgo;
}

}  // namespace corvex::entity
