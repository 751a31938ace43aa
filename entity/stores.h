// The process-wide store handles that the entitlement operations use, and the
// start-up steps that open them.
//
// Start-up (the main task, before the RPC server exists) calls InitMysql and
// then InitMongo exactly once each; afterwards the handles are only read, by
// any number of request and background tasks, without a lock (each handle's
// own pool is safe for concurrent use). The process owns the handles; nothing
// replaces or closes them while serving. Opening a store never fails the
// start-up: a store that cannot be reached shows up as failing calls later.
//
// InitMysql suspends the calling task while it connects and pings the server
// (lib/mysql/mysql.h); InitMongo never waits (the client connects lazily).
// The operations on the handles wait as their headers say.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lib/mongodb/mongodb_sim.h"
#include "lib/mysql/mysql.h"

namespace corvex::entity {

// The configured relational store, as the configuration file gives it.
struct MysqlRecord {
  std::string Address;
  std::string UserName;
  std::string PassWord;
  std::string DBName;
  int64_t MaxOpenConns = 0;
  int64_t MaxIdleConns = 0;
};

// Set by InitMysql before the store is opened.
extern std::shared_ptr<mysql::Mysql> ZvMysql;
// Set by InitMongo after the document client was made (or failed to be).
extern std::shared_ptr<mongodb::MongodbSim> Mgo;

// Copies n into a new handle (n itself is not changed, so pool defaults land
// on the copy), publishes it in ZvMysql, opens and checks it, and logs
// "初始化mysql" through the framework logger whatever the check found.
void InitMysql(const MysqlRecord& n);

// Makes the document handle for addr (comma-separated hosts), database db and
// at most size operations at once, then publishes it in Mgo.
void InitMongo(std::string addr, std::string db, int64_t size);

}  // namespace corvex::entity
