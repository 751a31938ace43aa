// The store work of each Corvex method, issued straight through the client
// libraries the service uses (MariaDB Connector/C, libmongoc, hiredis),
// without gRPC, the framework, loose values or log lines.
//
// For every method the same statements (same texts, same bound values), the
// same document reads and updates and the same cache deletions run in the
// same order and take the same branches as in the service, decided by the
// rows read. What the service leaves to a background task (the follow-up of
// a subscription grant) is returned as pending work so that the caller can
// run it after the answer, as the service does.
//
// A StoreCalls object holds one connection to each store and belongs to one
// thread.
#pragma once

#include <hiredis/hiredis.h>
#include <mongoc/mongoc.h>

#include <cstdint>
#include <functional>
#include <string>

#include "bench/floor/sql_conn.h"

namespace corvex::bench {

struct StoreAddresses {
  std::string mysql_host;
  unsigned mysql_port = 3306;
  std::string mysql_user, mysql_pass, mysql_db;
  std::string mongo;     // host:port
  std::string mongo_db;  // the service's Mongo.Lumo.DbName
  std::string redis;     // host:port of the pool "newother"
};

// Counts of store round trips, per kind.
struct RoundTrips {
  int64_t sql = 0, mongo = 0, redis = 0;
};

class StoreCalls {
 public:
  StoreCalls() = default;
  ~StoreCalls();
  StoreCalls(const StoreCalls&) = delete;
  StoreCalls& operator=(const StoreCalls&) = delete;

  bool Connect(const StoreAddresses& a, std::string* error);

  // The four methods; false when a store call failed (the service would log
  // it and answer all the same). `follow_up` receives background work.
  bool BuyProductList(int64_t ent_id);
  bool UsePersonList(int64_t wait_empower_id);
  bool AddUsePerson(int64_t wait_empower_id, int64_t ent_user_id, int64_t ent_id,
                    std::function<void()>* follow_up);
  bool DelUsePerson(int64_t quorvane_power_id);

  const RoundTrips& trips() const { return trips_; }
  const std::string& error() const { return error_; }

 private:
  bool Sql(std::string_view q, const std::vector<SqlParam>& params, SqlResult& out);
  bool MongoUpdate(const std::string& user_id, bson_t* set_fields);
  bool MongoFindKeywords(const std::string& user_id, bool* has_items);
  bool Del(const std::string& key);
  bool ClearBigVipUserPower(const std::string& user_id);
  bool RedisDel(const std::string& user_id);
  bool AddPower(int64_t wait_empower_id, std::function<void()>* follow_up);
  bool OpenPowerVip(const SqlResult& order, std::function<void()>* follow_up);
  bool OpenPowerBig(const SqlResult& order);
  bool GrantServices(const std::string& list, const std::string& user_id, int64_t months,
                     const std::string& start_text, const std::string& end_text, int64_t status,
                     bool from_bundle, const std::vector<std::pair<int64_t, int64_t>>& parents);
  bool FollowUpGrant(const std::string& user_id);

  SqlConn sql_;
  mongoc_client_t* mongo_ = nullptr;
  mongoc_collection_t* users_ = nullptr;
  redisContext* redis_ = nullptr;
  bool stamp_update_time_ = false;
  RoundTrips trips_;
  std::string error_;
};

}  // namespace corvex::bench
