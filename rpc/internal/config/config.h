// The service's configuration record: the framework's server settings (their
// keys at the top level of the file) followed by the service's own sections
// for the three stores.
//
// Load fills a Config from the file named on the command line; the schema
// behind it (config.cc) is the one declaration of keys, defaults and checks.
// The record is a plain value, written once at start-up and read-only after.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "framework/config/settings.h"

namespace corvex::rpc::config {

// The relational store (Mysql.Zorva). The handle's open-connection member is
// not part of the file: a key for it is ignored like any unknown key.
struct MysqlSettings {
  std::string Address;  // host:port
  std::string UserName;
  std::string PassWord;  // never printed
  std::string DBName;
  int64_t MaxOpenConns = 0;  // 0 or less: the store's default
  int64_t MaxIdleConns = 0;  // 0 or less: the store's default
};

// The document store (Mongo.Lumo).
struct MongoSettings {
  std::string MongodbAddr;  // comma-separated host:port entries
  int64_t Size = 0;
  std::string DbName;
};

struct MysqlSection {
  MysqlSettings Zorva;
};

struct MongoSection {
  MongoSettings Lumo;
};

// Members in processing order; the order decides which failure is reported.
struct Config {
  framework::config::ServerSettings server;  // embedded: its keys sit at the top level
  framework::config::LogSettings Logx;       // checked like Log, used by nothing
  MysqlSection Mysql;
  MongoSection Mongo;
  std::string Mode;        // the same key as server.Mode, read again; required
  std::string RedisAddrs;  // code=host:port entries, comma-separated
};

const framework::config::SchemaOf<Config>& ConfigSchema();

// Reads the file at path into out. Returns the reason of the failure (the
// loader's message, the parser's message or the read error); out is written
// only on success.
std::optional<std::string> Load(const std::string& path, Config& out);

}  // namespace corvex::rpc::config
