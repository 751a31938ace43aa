/*
 * Declares which keys are read from a configuration file and binds each one to a member of Config,
 * while reading, parsing and checking are left to the framework's loader. The schemas of the inner
 * records are built first and nested into those of their sections, and ConfigSchema joins them
 * into the tree that Load hands on.
 */
#include "rpc/internal/config/config.h"

namespace corvex::rpc::config {
namespace {

namespace fc = framework::config;

const fc::SchemaOf<MysqlSettings>& MysqlSettingsSchema() {
  using S = MysqlSettings;
  // Built on the first call and never deleted, so the returned reference stays valid until the
  // process ends, as the schemas that nest it require.
  static const auto* schema = new fc::SchemaOf<S>({
      fc::Text("Address", &S::Address),
      fc::Text("UserName", &S::UserName),
      fc::Text("PassWord", &S::PassWord),
      fc::Text("DBName", &S::DBName),
      fc::Integer("MaxOpenConns", &S::MaxOpenConns),
      fc::Integer("MaxIdleConns", &S::MaxIdleConns),
  });
  return *schema;
}

const fc::SchemaOf<MongoSettings>& MongoSettingsSchema() {
  using S = MongoSettings;
  static const auto* schema = new fc::SchemaOf<S>({
      fc::Text("MongodbAddr", &S::MongodbAddr),
      fc::Integer("Size", &S::Size),
      fc::Text("DbName", &S::DbName),
  });
  return *schema;
}

const fc::SchemaOf<MysqlSection>& MysqlSectionSchema() {
  static const auto* schema = new fc::SchemaOf<MysqlSection>({
      fc::Nested("Zorva", &MysqlSection::Zorva, MysqlSettingsSchema()),
  });
  return *schema;
}

const fc::SchemaOf<MongoSection>& MongoSectionSchema() {
  static const auto* schema = new fc::SchemaOf<MongoSection>({
      fc::Nested("Lumo", &MongoSection::Lumo, MongoSettingsSchema()),
  });
  return *schema;
}

}  // namespace

const fc::SchemaOf<Config>& ConfigSchema() {
  using S = Config;
  // An embedded record adds nothing to the path in a message, a nested one does: "field Name is
  // not set" against "field Mysql.Zorva.MaxIdleConns is not set".
  static const auto* schema = new fc::SchemaOf<S>({
      fc::Embedded(&S::server, fc::ServerSettingsSchema()),
      fc::Nested("Logx", &S::Logx, fc::LogSettingsSchema()),
      fc::Nested("Mysql", &S::Mysql, MysqlSectionSchema()),
      fc::Nested("Mongo", &S::Mongo, MongoSectionSchema()),
      // Same key as the framework's Mode: without a default here, the key is
      // effectively required even though the framework member defaults to pro.
      fc::Text("Mode", &S::Mode),
      fc::Text("RedisAddrs", &S::RedisAddrs),
  });
  return *schema;
}

std::optional<std::string> Load(const std::string& path, Config& out) {
  return fc::LoadFile(path, ConfigSchema(), out);
}

}  // namespace corvex::rpc::config
