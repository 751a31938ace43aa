/*
 * Performs the store round trips of four operations, two listings and the granting and removing of
 * a seat, directly against the SQL database, MongoDB and Redis. A grant or removal first writes
 * the seat, then follows product to link to order, and the product type of the order decides which
 * member fields, service rows and cache keys change. The listings only read their rows and discard
 * them. All calls share the three connections opened by Connect and count their trips per store.
 * The return value tells whether the stores accepted the work; a missing link or order is no
 * failure.
 */
#include "bench/floor/store_calls.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <string_view>
#include <utility>
#include <vector>

namespace corvex::bench {
namespace {

// The service's statement texts, as its relational layer builds them from
// condition maps (columns in name order) and as its operations spell them.
constexpr std::string_view kBuyProductList =
    "select * from quorvane_wait_empower where ent_id=? order by create_time desc";
// The inner join drops seats whose user is missing or belongs to another enterprise. The left
// joins keep users without a role or department, and repeat a user once for each extra role.
constexpr std::string_view kUsePersonList =
    "select a.id,c.name,c.phone,c.mail,g.name as department,e.name as role from quorvane_power a "
    "\n\t\tINNER JOIN quorvane_user c on (a.ent_user_id=c.id and a.ent_id = c.ent_id) "
    "\n\t\tLEFT JOIN quorvane_user_role d on (c.id=d.user_id) "
    "\n\t\tLEFT JOIN quorvane_role e on (d.role_id=e.id) "
    "\n\t\tLEFT JOIN quorvane_department_user f on (a.ent_user_id=f.user_id) "
    "\n\t\tLEFT JOIN quorvane_department g on (g.id=f.dept_id) "
    "\n\t\twhere a.wait_empower_id = ? and a.status = 1"
    "\n\t\torder by convert(c.name using gbk) COLLATE gbk_chinese_ci asc";
// The question marks are filled by position, so the parameter lists in the calls below must follow
// the order of the columns here.
constexpr std::string_view kSeatOfPair =
    "select * from quorvane_power where ent_user_id=? and wait_empower_id=? limit 0,1";
constexpr std::string_view kSeatHoldAgain =
    "update quorvane_power set status=?,update_time=? where ent_user_id=? and wait_empower_id=?";
constexpr std::string_view kSeatInsert =
    "INSERT INTO quorvane_power (create_time,ent_id,ent_user_id,status,update_time,"
    "wait_empower_id) VALUES (?,?,?,?,?,?)";
constexpr std::string_view kSeatRemove =
    "update quorvane_power set status=?,update_time=? where id=?";
constexpr std::string_view kSeatById = "select * from quorvane_power where id=? limit 0,1";
constexpr std::string_view kLinkOfProduct =
    "select * from quorvane_order where wait_empower_id=? limit 0,1";
constexpr std::string_view kOrderById = "select * from dataexport_order where id=? limit 0,1";
constexpr std::string_view kServiceParents =
    "select id,i_pid from bigmember_service where i_status=?";
constexpr std::string_view kServiceById = "select * from bigmember_service where id=? limit 0,1";
constexpr std::string_view kComboById = "select * from bigmember_combo where id=? limit 0,1";
// Rows with status -1 do not count as live, so a grant that finds only such rows inserts a new
// one.
constexpr std::string_view kServiceUserLookup =
    "select * from bigmember_service_user where s_serviceid = ? and s_userid = ? and  i_status "
    "!= -1";
constexpr std::string_view kServiceUserAdd =
    "update bigmember_service_user set i_frequency = i_frequency + ?,l_updatetime = ?,l_starttime "
    "= ?,l_endtime = ?,i_status = ? where s_serviceid = ? and s_userid = ?";
// Takes the same parameters in the same order as kServiceUserAdd, so that GrantServices can pass
// one list to either. The difference is that the count replaces the old one instead of adding to
// it.
constexpr std::string_view kServiceUserPutInPlace =
    "update bigmember_service_user set i_frequency = ?,l_updatetime = ?,l_starttime = ?,l_endtime "
    "= ?,i_status = ? where s_serviceid = ? and s_userid = ?";
constexpr std::string_view kServiceUserInsert =
    "INSERT INTO bigmember_service_user (i_frequency,i_status,l_createtime,l_endtime,l_starttime,"
    "l_updatetime,s_serviceid,s_smainid,s_userid) VALUES (?,?,?,?,?,?,?,?,?)";

// Each prefix is followed directly by the member's id, so the trailing underscore is part of the
// key.
const char* const kMemberKeyPrefixes[] = {
    "bigmember_power_3_",
    "baseinfo_",
    "zv_workdesktopmenu_10000_PC_",
    "zv_workdesktopmenu_10000_WX_",
    "zv_workdesktopmenu_10000_APP_",
};

std::string NowText() {
  const time_t now = time(nullptr);
  struct tm t;
  localtime_r(&now, &t);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &t);
  return buf;
}

// Without zero padding: the fifth of a month gives 5, and the cache key built from it contains
// _5_.
int DayOfMonth() {
  const time_t now = time(nullptr);
  struct tm t;
  localtime_r(&now, &t);
  return t.tm_mday;
}

int64_t ParseLocal(const std::string& text) {
  struct tm t {};
  // Text that does not parse, an empty one included, gives a moment far in the past, so the status
  // tests on the start time treat the period as already begun.
  if (strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &t) == nullptr) return -62135596800;
  // Lets mktime work out whether daylight saving time applies. The zero left by the initialiser
  // would claim that it does not.
  t.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&t));
}

std::string FormatLocal(int64_t unix_seconds) {
  const time_t at = static_cast<time_t>(unix_seconds);
  struct tm t;
  localtime_r(&at, &t);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &t);
  return buf;
}

// Handles columns that hold numbers as text, such as the service counts, as well as integer
// columns. Text is tried first: "60" gives 60 and text that does not start with a number gives 0,
// as does NULL.
int64_t IntOf(const SqlCell& cell) {
  if (cell.null) return 0;
  if (!cell.text.empty()) {
    int64_t v = 0;
    std::from_chars(cell.text.data(), cell.text.data() + cell.text.size(), v);
    return v;
  }
  return cell.i;
}

// Plain integers go into documents as 32 bits when they fit.
void AppendPlainInt(bson_t* doc, const char* key, int64_t v) {
  if (v >= INT32_MIN && v <= INT32_MAX) {
    BSON_APPEND_INT32(doc, key, static_cast<int32_t>(v));
  } else {
    BSON_APPEND_INT64(doc, key, v);
  }
}

// A top-level value of a JSON filter: the int64 of a number, or 0.
int64_t FilterInt(const bson_t* filter, const char* key) {
  bson_iter_t it;
  // A filter that could not be parsed arrives here as null and reads like one without the key, so
  // callers need no test of their own.
  if (filter == nullptr || !bson_iter_init_find(&it, filter, key)) return 0;
  if (BSON_ITER_HOLDS_NUMBER(&it)) return bson_iter_as_int64(&it);
  // A number written as text counts too: "12" gives 12.
  if (BSON_ITER_HOLDS_UTF8(&it)) return std::atoll(bson_iter_utf8(&it, nullptr));
  return 0;
}

// Returns a copy, because the text found lies inside the filter document and would vanish when the
// caller destroys it. A value that is not text gives an empty string.
std::string FilterText(const bson_t* filter, const char* key) {
  bson_iter_t it;
  if (filter == nullptr || !bson_iter_init_find(&it, filter, key) || !BSON_ITER_HOLDS_UTF8(&it))
    return "";
  return bson_iter_utf8(&it, nullptr);
}

}  // namespace

StoreCalls::~StoreCalls() {
  // The collection was obtained from the client, so it goes first. The null tests cover a Connect
  // that stopped halfway.
  if (users_ != nullptr) mongoc_collection_destroy(users_);
  if (mongo_ != nullptr) mongoc_client_destroy(mongo_);
  if (redis_ != nullptr) redisFree(redis_);
}

bool StoreCalls::Connect(const StoreAddresses& a, std::string* error) {
  if (!sql_.Connect(a.mysql_host, a.mysql_port, a.mysql_user, a.mysql_pass, a.mysql_db, error))
    return false;
  const std::string uri = "mongodb://" + a.mongo + "/?connectTimeoutMS=3000";
  // Creating the client only parses the address. A server that cannot be reached shows up at the
  // first operation, not here.
  mongo_ = mongoc_client_new(uri.c_str());
  if (mongo_ == nullptr) {
    *error = "bad mongo address " + a.mongo;
    return false;
  }
  users_ = mongoc_client_get_collection(mongo_, a.mongo_db.c_str(), "user");
  // With this database name every member update also stamps auto_updatetime; with another name the
  // field is left alone.
  stamp_update_time_ = a.mongo_db == "lumo";
  // Expects host:port and splits at the last colon.
  const size_t colon = a.redis.rfind(':');
  redis_ = redisConnect(a.redis.substr(0, colon).c_str(), std::atoi(a.redis.c_str() + colon + 1));
  // A failed connection usually still returns a context, with err set, so both cases need testing.
  // The context is released by the destructor.
  if (redis_ == nullptr || redis_->err != 0) {
    *error = redis_ != nullptr ? redis_->errstr : "redis: out of memory";
    return false;
  }
  return true;
}

bool StoreCalls::Sql(std::string_view q, const std::vector<SqlParam>& params, SqlResult& out) {
  // Counted before the outcome is known, so failed trips are included.
  ++trips_.sql;
  if (sql_.Run(q, params, out)) return true;
  error_ = sql_.error();
  return false;
}

bool StoreCalls::MongoUpdate(const std::string& user_id, bson_t* set_fields) {
  ++trips_.mongo;
  // The stamp goes into the caller's own document, which must therefore still be open for
  // appending. The caller also remains its owner and destroys it.
  if (stamp_update_time_) BSON_APPEND_INT64(set_fields, "auto_updatetime", time(nullptr));
  bson_oid_t oid;
  // The id has to be 24 hex digits, as the order's user_id is in the benchmark data.
  bson_oid_init_from_string(&oid, user_id.c_str());
  bson_t filter = BSON_INITIALIZER;
  BSON_APPEND_OID(&filter, "_id", &oid);
  bson_t update = BSON_INITIALIZER;
  BSON_APPEND_DOCUMENT(&update, "$set", set_fields);
  bson_error_t e;
  // An update that matches no member still counts as success; only an error reported by the driver
  // makes this false.
  const bool ok = mongoc_collection_update_one(users_, &filter, &update, nullptr, nullptr, &e);
  if (!ok) error_ = e.message;
  bson_destroy(&update);
  bson_destroy(&filter);
  return ok;
}

// Reports two things: the return value says whether the read worked, has_items whether the member
// has a keyword list. A member that does not exist gives true with has_items false. An empty list
// counts as present, since only the type is tested.
bool StoreCalls::MongoFindKeywords(const std::string& user_id, bool* has_items) {
  ++trips_.mongo;
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, user_id.c_str());
  bson_t filter = BSON_INITIALIZER;
  BSON_APPEND_OID(&filter, "_id", &oid);
  bson_t opts = BSON_INITIALIZER, projection;
  BSON_APPEND_DOCUMENT_BEGIN(&opts, "projection", &projection);
  BSON_APPEND_DOUBLE(&projection, "o_zv", 1);
  BSON_APPEND_DOUBLE(&projection, "o_vipzv", 1);
  bson_append_document_end(&opts, &projection);
  BSON_APPEND_INT64(&opts, "limit", 1);
  // Asks for everything in the first reply, so the find costs one trip and leaves no cursor open
  // on the server.
  BSON_APPEND_BOOL(&opts, "singleBatch", true);
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(users_, &filter, &opts, nullptr);
  const bson_t* doc = nullptr;
  *has_items = false;
  // The document belongs to the cursor, so it is examined before the cursor is destroyed.
  if (mongoc_cursor_next(cursor, &doc)) {
    bson_iter_t it, items;
    *has_items = bson_iter_init(&it, doc) &&
                 bson_iter_find_descendant(&it, "o_vipzv.a_items", &items) &&
                 BSON_ITER_HOLDS_ARRAY(&items);
  }
  bson_error_t e;
  const bool ok = !mongoc_cursor_error(cursor, &e);
  if (!ok) error_ = e.message;
  mongoc_cursor_destroy(cursor);
  bson_destroy(&opts);
  bson_destroy(&filter);
  return ok;
}

bool StoreCalls::Del(const std::string& key) {
  ++trips_.redis;
  const char* argv[] = {"DEL", key.data()};
  const size_t lengths[] = {3, key.size()};
  // Passing the lengths sends the key as raw bytes, so spaces or percent signs in it are not
  // interpreted. Deleting a key that does not exist is no error in Redis.
  auto* reply = static_cast<redisReply*>(redisCommandArgv(redis_, 2, argv, lengths));
  if (reply == nullptr) {
    error_ = redis_->errstr;
    return false;
  }
  const bool ok = reply->type != REDIS_REPLY_ERROR;
  freeReplyObject(reply);
  return ok;
}

bool StoreCalls::ClearBigVipUserPower(const std::string& user_id) {
  bool ok = true;
  // Del stands before && ok on purpose: the other way round, the first failure would skip the
  // remaining keys. With the dated key below this makes six deletions per call.
  for (const char* prefix : kMemberKeyPrefixes) ok = Del(prefix + user_id) && ok;
  return Del("zv_userpowerredis_10000_" + std::to_string(DayOfMonth()) + "_" + user_id) && ok;
}

// Seven deletions: the key with the userid part, then the six of ClearBigVipUserPower, which run
// even if the first fails.
bool StoreCalls::RedisDel(const std::string& user_id) {
  const bool ok = Del("bigmember_power_3_userid" + user_id);
  return ClearBigVipUserPower(user_id) && ok;
}

bool StoreCalls::BuyProductList(int64_t ent_id) {
  SqlResult rows;
  return Sql(kBuyProductList, {ent_id}, rows);
}

bool StoreCalls::UsePersonList(int64_t wait_empower_id) {
  SqlResult rows;
  return Sql(kUsePersonList, {wait_empower_id}, rows);
}

// The seat is looked up by member and product. A single row found is set back to status 1,
// otherwise a row is inserted. The entitlement is then granted even when the seat write failed,
// and the result is true only if both went well. follow_up is filled for subscriptions only.
bool StoreCalls::AddUsePerson(int64_t wait_empower_id, int64_t ent_user_id, int64_t ent_id,
                              std::function<void()>* follow_up) {
  // Taken once, so a new seat has the same create and update time.
  const std::string now = NowText();
  SqlResult seat, written;
  bool ok = Sql(kSeatOfPair, {ent_user_id, wait_empower_id}, seat);
  if (ok && seat.rows.size() == 1) {
    ok = Sql(kSeatHoldAgain, {int64_t{1}, now, ent_user_id, wait_empower_id}, written);
  } else {
    ok = Sql(kSeatInsert, {now, ent_id, ent_user_id, int64_t{1}, now, wait_empower_id}, written);
  }
  return AddPower(wait_empower_id, follow_up) && ok;
}

bool StoreCalls::AddPower(int64_t wait_empower_id, std::function<void()>* follow_up) {
  SqlResult link, order;
  if (!Sql(kLinkOfProduct, {wait_empower_id}, link)) return false;
  // A product without exactly one link, or below without its order, carries nothing to grant,
  // which is success. Only a failed query returns false.
  if (link.rows.size() != 1) return true;
  if (!Sql(kOrderById, {IntOf(link.First("order_id"))}, order)) return false;
  if (order.rows.size() != 1) return true;
  const std::string& type = order.First("product_type").text;
  // Compares the UTF-8 bytes, so the column must hold exactly these texts. Other types end the
  // call without touching a member.
  if (type == "VIP订阅" || type == "超级订阅") return OpenPowerVip(order, follow_up);
  if (type == "大会员") return OpenPowerBig(order);
  return true;
}

// Copies area, purchase settings and period from the order into the member document. The rest of
// the work is handed back as a closure instead of being run, so the caller decides when it
// happens. follow_up must not be null. The closure keeps a copy of the user id but only a pointer
// to this object, which has to outlive it; it also uses the same connections, so it must not run
// alongside another call.
bool StoreCalls::OpenPowerVip(const SqlResult& order, std::function<void()>* follow_up) {
  const std::string& filter_text = order.First("filter").text;
  bson_error_t e;
  bson_t* filter = bson_new_from_json(reinterpret_cast<const uint8_t*>(filter_text.data()),
                                      static_cast<ssize_t>(filter_text.size()), &e);
  const int64_t start = ParseLocal(order.First("vip_starttime").text);
  const int64_t end = ParseLocal(order.First("vip_endtime").text);
  const std::string user_id = order.First("user_id").text;

  // The dotted names make $set replace just these fields below o_vipzv and leave the others, such
  // as a_items, as they are.
  bson_t set = BSON_INITIALIZER, buy_set, no_list;
  BSON_APPEND_INT32(&set, "o_vipzv.i_trial", -1);
  bson_iter_t it;
  bson_t area = BSON_INITIALIZER;
  if (filter != nullptr && bson_iter_init_find(&it, filter, "area") &&
      BSON_ITER_HOLDS_DOCUMENT(&it)) {
    uint32_t len = 0;
    const uint8_t* data = nullptr;
    bson_iter_document(&it, &len, &data);
    // The empty document is released before the variable becomes a view of the bytes inside the
    // filter. Nothing is copied, so the filter has to live until the update has been sent.
    bson_destroy(&area);
    bson_init_static(&area, data, len);
  }
  BSON_APPEND_DOCUMENT(&set, "o_vipzv.o_area", &area);
  BSON_APPEND_DOCUMENT_BEGIN(&set, "o_vipzv.o_buyset", &buy_set);
  bson_iter_t buy;
  if (filter != nullptr && bson_iter_init_find(&it, filter, "newBuyset") &&
      BSON_ITER_HOLDS_DOCUMENT(&it) && bson_iter_recurse(&it, &buy)) {
    while (bson_iter_next(&buy)) {
      const char* key = bson_iter_key(&buy);
      // Only numbers and arrays are taken over, other types are left out. From the benchmark
      // filter, upgrade 1 and areacount 2 become 32-bit integers and newcitys is copied as an
      // array.
      if (BSON_ITER_HOLDS_NUMBER(&buy)) {
        AppendPlainInt(&buy_set, key, bson_iter_as_int64(&buy));
      } else if (BSON_ITER_HOLDS_ARRAY(&buy)) {
        bson_append_iter(&buy_set, key, -1, &buy);
      }
    }
  }
  bson_append_document_end(&set, &buy_set);
  BSON_APPEND_INT64(&set, "l_vip_starttime", start);
  BSON_APPEND_INT64(&set, "l_vip_endtime", end);
  // A period that has not begun gives -2, a running one 2. The end time is not looked at.
  BSON_APPEND_INT32(&set, "i_vip_status", time(nullptr) < start ? -2 : 2);
  BSON_APPEND_INT32(&set, "i_vip_expire_tip", 0);
  BSON_APPEND_ARRAY_BEGIN(&set, "o_vipzv.a_buyerclass", &no_list);
  bson_append_array_end(&set, &no_list);
  const bool ok = MongoUpdate(user_id, &set);
  bson_destroy(&set);
  bson_destroy(&area);
  // Comes after the update, because area may still refer to the filter's memory until then.
  if (filter != nullptr) bson_destroy(filter);
  *follow_up = [this, user_id] { FollowUpGrant(user_id); };
  return ok;
}

// Second half of a subscription grant. A member without a keyword list gets default settings, with
// an empty list among them, so the next grant finds the list and skips this write. The cache keys
// are deleted in both cases, after the update, so that no cached entry from before the write is
// left behind.
bool StoreCalls::FollowUpGrant(const std::string& user_id) {
  bool has_items = false;
  bool ok = MongoFindKeywords(user_id, &has_items);
  // A failed read also leaves has_items false. Without the test of ok, the defaults would then
  // overwrite the keywords a member already has.
  if (ok && !has_items) {
    bson_t set = BSON_INITIALIZER, empty1, empty2;
    BSON_APPEND_INT32(&set, "o_vipzv.i_matchway", 1);
    BSON_APPEND_INT32(&set, "o_vipzv.i_ratemode", 1);
    BSON_APPEND_INT32(&set, "o_vipzv.i_wxpush", 1);
    BSON_APPEND_INT32(&set, "o_vipzv.i_apppush", 1);
    BSON_APPEND_INT32(&set, "o_vipzv.i_projectmatch", 0);
    BSON_APPEND_ARRAY_BEGIN(&set, "o_vipzv.a_infotype", &empty1);
    bson_append_array_end(&set, &empty1);
    BSON_APPEND_ARRAY_BEGIN(&set, "o_vipzv.a_items", &empty2);
    bson_append_array_end(&set, &empty2);
    BSON_APPEND_INT64(&set, "o_vipzv.l_modifydate", time(nullptr));
    ok = MongoUpdate(user_id, &set) && ok;
    bson_destroy(&set);
  }
  ok = Del("pl_indexMessage_" + user_id) && ok;
  return ClearBigVipUserPower(user_id) && ok;
}

// Updates the member document first and the service rows afterwards. A comboId other than 0 takes
// the services from the bundle's row, 0 takes them from serversId. The list path ends with the
// cache deletions; the bundle path returns once its services are granted.
bool StoreCalls::OpenPowerBig(const SqlResult& order) {
  const std::string& filter_text = order.First("filter").text;
  bson_error_t e;
  bson_t* filter = bson_new_from_json(reinterpret_cast<const uint8_t*>(filter_text.data()),
                                      static_cast<ssize_t>(filter_text.size()), &e);
  const int64_t start = ParseLocal(order.First("vip_starttime").text);
  const int64_t end = ParseLocal(order.First("vip_endtime").text);
  const std::string user_id = order.First("user_id").text;
  const int64_t level = FilterInt(filter, "level");
  const int64_t combo_id = FilterInt(filter, "comboId");
  const int64_t months = FilterInt(filter, "payCycle");
  const std::string servers = FilterText(filter, "serversId");
  // Everything needed has been copied out by now, so the filter can go before the queries and
  // their early returns.
  if (filter != nullptr) bson_destroy(filter);

  SqlResult services;
  bool ok = Sql(kServiceParents, {int64_t{0}}, services);
  std::vector<std::pair<int64_t, int64_t>> parents;
  const int id_col = services.Column("id"), pid_col = services.Column("i_pid");
  for (const auto& row : services.rows) {
    // Services whose parent is NULL are left out of the table; GrantServices treats them as their
    // own parent. If the query failed there may be no columns, but then there are no rows to index
    // either.
    if (!row[pid_col].null) parents.emplace_back(IntOf(row[id_col]), IntOf(row[pid_col]));
  }
  // 1 while the period lies ahead, 0 once it has begun. It is written to each service row of this
  // grant.
  const int64_t status = time(nullptr) < start ? 1 : 0;
  const std::string start_text = FormatLocal(start), end_text = FormatLocal(end);

  bson_t set = BSON_INITIALIZER;
  AppendPlainInt(&set, "i_member_status", level);
  BSON_APPEND_INT64(&set, "i_member_starttime", start);
  BSON_APPEND_INT64(&set, "i_member_endtime", end);
  BSON_APPEND_INT32(&set, "i_mainaccount", 1);
  BSON_APPEND_INT32(&set, "o_member_zv.i_wxpush", 1);
  ok = MongoUpdate(user_id, &set) && ok;
  bson_destroy(&set);

  if (combo_id != 0) {
    SqlResult combo;
    if (!Sql(kComboById, {combo_id}, combo)) return false;
    // An unknown bundle grants no services, but the member update above stands and decides the
    // result.
    if (combo.rows.size() != 1) return ok;
    return GrantServices(combo.First("s_servers").text, user_id, months, start_text, end_text,
                         status, true, parents) &&
           ok;
  }
  if (!GrantServices(servers, user_id, months, start_text, end_text, status, false, parents))
    return false;
  // RedisDel ends with the same six deletions as the next call, so this path sends 7 + 6 = 13.
  ok = RedisDel(user_id) && ok;
  return ClearBigVipUserPower(user_id) && ok;
}

// Handles the list entry by entry, with a separate write for each. A failed query stops it, and
// the services granted before that stay granted. Since every entry looks for a live row anew, a
// later entry sees what an earlier one wrote.
bool StoreCalls::GrantServices(const std::string& list, const std::string& user_id, int64_t months,
                               const std::string& start_text, const std::string& end_text,
                               int64_t status, bool from_bundle,
                               const std::vector<std::pair<int64_t, int64_t>>& parents) {
  size_t begin = 0;
  // For "11,15,101", nine characters long, begin takes the values 0, 3 and 6 and ends the loop at
  // 10.
  while (begin <= list.size()) {
    size_t comma = list.find(',', begin);
    if (comma == std::string::npos) comma = list.size();
    const int64_t listed = std::atoll(list.substr(begin, comma - begin).c_str());
    begin = comma + 1;
    int64_t effective = listed;
    for (const auto& [id, pid] : parents) {
      // Climbs one level: 101 is booked on its parent 11, while 15 with parent 0 stays 15.
      if (id == listed && pid != 0) effective = pid;
    }
    SqlResult service, live, written;
    if (!Sql(kServiceById, {listed}, service)) return false;
    int64_t count = 0;
    // The counts come from the listed service, not from its parent. A service that is not in the
    // table keeps a count of 0 and still gets its row.
    if (service.rows.size() == 1) {
      const int64_t per_month = IntOf(service.First("s_count_month"));
      const int64_t per_year = IntOf(service.First("s_count_year"));
      // For 12 months service 11 gets 5 * 12 = 60, and 101, booked on 11, adds 3 * 12 = 36, which
      // makes 96. Service 15 gets 2 * 6 = 12 for 6 months, but 10 * 1 + 2 * 2 = 14 for 14 months,
      // because full years use the yearly count. Other services get one month's count whatever the
      // term.
      if (effective == 11 || (effective == 15 && months < 12)) {
        count = per_month * months;
      } else if (effective == 15) {
        count = per_year * (months / 12) + per_month * (months % 12);
      } else {
        count = per_month;
      }
    }
    const std::string now = NowText();
    if (!Sql(kServiceUserLookup, {effective, user_id}, live)) return false;
    if (!live.rows.empty()) {
      // In a bundle these two are set to the new count instead of adding to it. Granting the
      // benchmark's bundle twice leaves service 17 at 30, whereas service 11 rises from 60 to 120.
      const bool in_place = from_bundle && (effective == 17 || effective == 18);
      if (!Sql(in_place ? kServiceUserPutInPlace : kServiceUserAdd,
               {std::to_string(count), now, start_text, end_text, std::to_string(status), effective,
                user_id},
               written))
        return false;
    } else if (!Sql(kServiceUserInsert,
                    {count, status, now, end_text, start_text, now, effective, listed, user_id},
                    written)) {
      return false;
    }
  }
  return true;
}

// Marks the seat as removed, then takes the member's status back according to the product type.
// Each lookup that fails ends the call with false; one that finds no single row ends it with the
// result so far.
bool StoreCalls::DelUsePerson(int64_t quorvane_power_id) {
  const std::string now = NowText();
  SqlResult written, seat, link, order;
  bool ok = Sql(kSeatRemove, {int64_t{-1}, now, quorvane_power_id}, written);
  // The seat row still exists, since removal only changes its status. It is read to learn the
  // product, because the caller passes just the seat's id.
  if (!Sql(kSeatById, {quorvane_power_id}, seat)) return false;
  if (seat.rows.size() != 1) return ok;
  if (!Sql(kLinkOfProduct, {IntOf(seat.First("wait_empower_id"))}, link)) return false;
  if (link.rows.size() != 1) return ok;
  if (!Sql(kOrderById, {IntOf(link.First("order_id"))}, order)) return false;
  if (order.rows.size() != 1) return ok;
  const std::string& type = order.First("product_type").text;
  const std::string user_id = order.First("user_id").text;
  if (type == "VIP订阅" || type == "超级订阅") {
    bson_t set = BSON_INITIALIZER;
    // Only the status changes. The period, the area and the keyword settings of the member stay in
    // the document.
    BSON_APPEND_INT32(&set, "i_vip_status", -2);
    ok = MongoUpdate(user_id, &set) && ok;
    bson_destroy(&set);
    return ClearBigVipUserPower(user_id) && ok;
  }
  if (type == "大会员") {
    bson_t set = BSON_INITIALIZER;
    // The service rows written by the grant are not touched here; the member's status alone is set
    // back.
    BSON_APPEND_INT32(&set, "i_member_status", -2);
    ok = MongoUpdate(user_id, &set) && ok;
    bson_destroy(&set);
    ok = RedisDel(user_id) && ok;
    return ClearBigVipUserPower(user_id) && ok;
  }
  return ok;
}

}  // namespace corvex::bench
