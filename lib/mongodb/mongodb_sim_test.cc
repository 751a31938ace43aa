// The document handle against the real MongoDB-compatible test server
// (CORVEX_TEST_MONGO_ADDR). Documents live in the databases "docstore_test"
// and "lumo" (collection "user", the one that gets stamped), under ids made
// here, and are removed again.
#include "lib/mongodb/mongodb_sim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "lib/common/local_time.h"
#include "lib/common/testing/log_capture.h"
#include "lib/common/testing/object_id.h"
#include "lib/common/testing/stores_required.h"
#include "lib/common/testing/unused_port.h"
#include "lib/mongodb/bson_value.h"
#include "lib/task/group.h"

namespace corvex::mongodb {
namespace {

using common::Int64;
using common::List;
using common::Map;
using common::MapRef;
using common::ObjectId;
using common::Value;
using common::testing::LogCapture;
using common::testing::NewObjectId;
using common::testing::UnusedPort;

constexpr char kTestDb[] = "docstore_test";

// Writes and reads test documents with plain libmongoc, beside the handle.
class RawStore {
 public:
  // Making the client only parses the address; libmongoc connects on the first operation, so a
  // server that is down shows up in Insert or Read, not here.
  explicit RawStore(const std::string& addr) {
    client_ = mongoc_client_new(("mongodb://" + addr + "/").c_str());
  }
  ~RawStore() { mongoc_client_destroy(client_); }

  // The id is appended ahead of the fields, so `fields` must not hold an "_id" of its own or the
  // document would carry two. A failed ASSERT leaves only this function: the caller goes on, with
  // the failure recorded.
  void Insert(const char* db, const char* coll, const ObjectId& id, const Map& fields) {
    ScopedBson document;
    std::string error;
    ASSERT_TRUE(AppendValue(document.get(), "_id", id, &error));
    ASSERT_TRUE(AppendMap(fields, document.get(), &error)) << error;
    mongoc_collection_t* c = mongoc_client_get_collection(client_, db, coll);
    bson_error_t insert_error;
    const bool ok =
        mongoc_collection_insert_one(c, document.get(), nullptr, nullptr, &insert_error);
    // Destroyed before the check, since ASSERT_TRUE returns from the function on failure and would
    // leak the collection handle.
    mongoc_collection_destroy(c);
    ASSERT_TRUE(ok) << insert_error.message;
  }

  // The stored document as BSON, or an empty document when there is none.
  ScopedBson* Read(const char* db, const char* coll, const ObjectId& id, ScopedBson* out) {
    // `out` must come in empty, because the found document is appended to whatever it holds.
    ScopedBson filter;
    std::string error;
    AppendValue(filter.get(), "_id", id, &error);
    mongoc_collection_t* c = mongoc_client_get_collection(client_, db, coll);
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(c, filter.get(), nullptr, nullptr);
    const bson_t* document = nullptr;
    // The document belongs to the cursor and ends with it, so its fields are copied into `out`
    // before the cursor is destroyed.
    if (mongoc_cursor_next(cursor, &document)) bson_concat(out->get(), document);
    mongoc_cursor_destroy(cursor);
    mongoc_collection_destroy(c);
    return out;
  }

  // The result is ignored: deleting an id that is not there is no error, so clean-up also works
  // for a document whose insert failed.
  void Remove(const char* db, const char* coll, const ObjectId& id) {
    ScopedBson filter;
    std::string error;
    AppendValue(filter.get(), "_id", id, &error);
    mongoc_collection_t* c = mongoc_client_get_collection(client_, db, coll);
    mongoc_collection_delete_one(c, filter.get(), nullptr, nullptr, nullptr);
    mongoc_collection_destroy(c);
  }

 private:
  // Owned by this object. A libmongoc client must not be used by two threads at once; the tests
  // reach it just from the thread that runs the test body, while their extra threads and tasks use
  // the handle.
  mongoc_client_t* client_ = nullptr;
};

// Reads the type from the raw BSON, where int32, int64 and double stay distinct whatever the
// conversion to Map does. Dots step into nested documents: "o_buyset.areacount" finds `areacount`
// inside `o_buyset`. A path that leads nowhere gives BSON_TYPE_EOD, which equals no type the tests
// expect.
bson_type_t StoredType(const ScopedBson& document, const char* dotted_path) {
  bson_iter_t iter;
  bson_iter_t found;
  if (!bson_iter_init(&iter, &*document) ||
      !bson_iter_find_descendant(&iter, dotted_path, &found)) {
    return BSON_TYPE_EOD;
  }
  return bson_iter_type(&found);
}

class MongodbSimTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* addr = std::getenv("CORVEX_TEST_MONGO_ADDR");
    if (addr == nullptr || *addr == '\0')
      CORVEX_SKIP_WITHOUT_STORES("CORVEX_TEST_MONGO_ADDR is not set");
    addr_ = addr;
    mgo_ = NewMgo(addr_, kTestDb, 4);
    raw_ = std::make_unique<RawStore>(addr_);
  }

  // Runs after a skipped SetUp too. `raw_` is null then, but `created_` is empty, so the loop
  // never touches it.
  void TearDown() override {
    for (const auto& [db, coll, id] : created_) raw_->Remove(db, coll, id);
  }

  // Stores a document under a new id and notes it for TearDown. The id is noted even when the
  // insert failed, which is harmless because Remove accepts an id that matches nothing.
  ObjectId Create(const char* db, const char* coll, const Map& fields) {
    const ObjectId id = NewObjectId();
    raw_->Insert(db, coll, id, fields);
    created_.push_back({db, coll, id});
    return id;
  }

  std::string addr_;
  std::shared_ptr<MongodbSim> mgo_;
  std::unique_ptr<RawStore> raw_;
  // The names are kept as bare pointers, not copied, so Create must be given strings that last
  // until TearDown, such as literals or kTestDb.
  struct Created {
    const char* db;
    const char* coll;
    ObjectId id;
  };
  std::vector<Created> created_;
};

TEST_F(MongodbSimTest, FindByIdReturnsTheProjectedFieldsWhicheverQuotesTheProjectionUses) {
  // `s_phone` is there to be left out: a projection that was ignored would bring it back and break
  // the comparison with `expected`.
  const ObjectId id = Create(kTestDb, "items",
                             Map{{"o_zv", Map{{"i_status", 1}}},
                                 {"o_vipzv", Map{{"l_endtime", Int64{99}}}},
                                 {"s_phone", "123"}});
  // The server adds "_id" to a projected document unless the projection turns it off, so it is
  // expected though neither projection names it.
  const Map expected{
      {"_id", id}, {"o_zv", Map{{"i_status", 1}}}, {"o_vipzv", Map{{"l_endtime", Int64{99}}}}};
  for (const char* projection : {"{\"o_zv\":1,\"o_vipzv\":1}", "{'o_zv':1,'o_vipzv':1}"}) {
    SCOPED_TRACE(projection);
    auto [doc, ok] = mgo_->FindById("items", id.Hex(), projection);
    EXPECT_TRUE(ok);
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(Value(doc), Value(expected)) << Value(doc).ToLogText();
  }
  // A null projection asks for the whole document, so the field dropped above is now present.
  auto [whole, ok] = mgo_->FindById("items", id.Hex(), Value());
  EXPECT_TRUE(ok);
  EXPECT_EQ(common::Lookup(whole, "s_phone"), Value("123"));
}

TEST_F(MongodbSimTest, FindByIdWithABadOrUnknownIdGivesAnEmptyMap) {
  struct IdCase {
    const char* name;
    std::string id;
    bool logs_id_error;
  };
  // An object id is 24 hexadecimal digits, and cutting the first one off leaves 23: right
  // characters, wrong length. The last id is well formed but was never stored, so it passes
  // parsing and simply finds nothing.
  const IdCase cases[] = {
      {"not hexadecimal", "not-an-id", true},
      {"23 digits", NewObjectId().Hex().substr(1), true},
      {"unknown", NewObjectId().Hex(), false},
  };
  for (const IdCase& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    auto [doc, ok] = mgo_->FindById("items", c.id, "{'o_zv':1}");
    // A caller cannot tell these cases apart by the result: each gives true and an empty, non-null
    // map. Only the log shows that an id was malformed.
    EXPECT_TRUE(ok);
    ASSERT_NE(doc, nullptr);
    EXPECT_TRUE(doc->empty());
    const std::vector<std::string> lines = capture.Lines();
    if (c.logs_id_error) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].starts_with("_id error ")) << lines[0];
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

TEST_F(MongodbSimTest, UpdateByIdStampsAutoUpdateTimeOnlyOnUserDocumentsOfLumo) {
  struct StampCase {
    const char* name;
    const char* db;
    const char* coll;
    Value update;
    bool stamped;
  };
  // UpdateById stamps the caller's own "$set" map, so each case gets a new one.
  const auto set_trial = [] { return Value(Map{{"$set", Map{{"o_vipzv.i_trial", 1}}}}); };
  // A stamp needs both the database "lumo" and the collection "user"; the last two cases each
  // change one of them. The third has no "$set" at all and must still be stamped, with `i_trial`
  // left as it was.
  const StampCase cases[] = {
      {"lumo user with $set", "lumo", "user", set_trial(), true},
      {"lumo user, $set as text", "lumo", "user", "{'$set':{'o_vipzv.i_trial':1}}", true},
      {"lumo user without $set", "lumo", "user", Map{}, true},
      {"other database", kTestDb, "user", set_trial(), false},
      {"other collection", "lumo", "docstore_test_user", set_trial(), false},
  };
  for (const StampCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at 0 as an int32, so the case without "$set" still finds an int32 of 0 afterwards.
    const ObjectId id = Create(c.db, c.coll, Map{{"o_vipzv", Map{{"i_trial", 0}}}});
    // A JSON number arrives as a double; a plain integer stays int32.
    const bool from_text = c.update.string_if() != nullptr;
    // The text test comes first because map_if() gives no map to dereference for a text update.
    const bool has_set =
        from_text || common::Lookup(*c.update.map_if(), "$set").map_if() != nullptr;
    // The database is fixed when the handle is made, so each case needs its own.
    const auto handle = NewMgo(addr_, c.db, 2);
    // The stamp is taken somewhere between the two clock readings, so it is checked against both
    // ends, which may be equal within one second.
    const int64_t before = common::NowUnix();
    EXPECT_TRUE(handle->UpdateById(c.coll, id.Hex(), c.update));
    const int64_t after = common::NowUnix();

    ScopedBson stored;
    raw_->Read(c.db, c.coll, id, &stored);
    const MapRef doc = std::make_shared<Map>(BsonToMap(*stored));
    const Value& stamp = common::Lookup(doc, "auto_updatetime");
    if (!c.stamped) {
      // Lookup gives a null value for a missing field, so this says that no stamp was written.
      EXPECT_TRUE(stamp.is_null());
    } else {
      EXPECT_EQ(StoredType(stored, "auto_updatetime"), BSON_TYPE_INT64);
      ASSERT_NE(stamp.int64_if(), nullptr);
      EXPECT_GE(stamp.int64_if()->value, before);
      EXPECT_LE(stamp.int64_if()->value, after);
    }
    EXPECT_EQ(StoredType(stored, "o_vipzv.i_trial"),
              from_text ? BSON_TYPE_DOUBLE : BSON_TYPE_INT32);
    const Value& trial = common::Lookup(*common::Lookup(doc, "o_vipzv").map_if(), "i_trial");
    // The "$set" given as text stores 1.0, the one given as a map stores 1, and the empty map
    // leaves the 0 from the insert.
    EXPECT_EQ(trial, has_set ? (from_text ? Value(1.0) : Value(1)) : Value(0));
  }
}

TEST_F(MongodbSimTest, UpdateByIdStoresEachKindAsItsBsonTypeAndFindByIdReadsItBack) {
  const ObjectId id = Create(kTestDb, "items", Map{{"s_name", "before"}});
  const ObjectId other = NewObjectId();
  // One field for each kind of value. 1 << 40 does not fit in an int32, so `i_big` has to be
  // stored wider than `i_small`. `a_never` is a null list reference, unlike `a_empty`, which is a
  // real list with no items: the first becomes BSON null, the second an empty array.
  const Map set{
      {"i_small", 5},
      {"i_big", Value(int64_t{1} << 40)},
      {"l_time", Int64{1700000000}},
      {"f_ratio", 2.5},
      {"b_flag", true},
      {"s_name", "after"},
      {"n_none", Value()},
      {"a_never", Value(common::ListRef())},
      {"a_empty", List{}},
      {"a_ids", List{1, "x"}},
      {"o_buyset", Map{{"areacount", 3}, {"buyerclass", List{}}}},
      {"s_ref", other},
      {"l_date", common::Date{1700000000123}},
  };
  ASSERT_TRUE(mgo_->UpdateById("items", id.Hex(), Map{{"$set", set}}));

  ScopedBson stored;
  raw_->Read(kTestDb, "items", id, &stored);
  const std::pair<const char*, bson_type_t> types[] = {
      {"i_small", BSON_TYPE_INT32},     {"i_big", BSON_TYPE_INT64},
      {"l_time", BSON_TYPE_INT64},      {"f_ratio", BSON_TYPE_DOUBLE},
      {"b_flag", BSON_TYPE_BOOL},       {"s_name", BSON_TYPE_UTF8},
      {"n_none", BSON_TYPE_NULL},       {"a_never", BSON_TYPE_NULL},
      {"a_empty", BSON_TYPE_ARRAY},     {"a_ids", BSON_TYPE_ARRAY},
      {"o_buyset", BSON_TYPE_DOCUMENT}, {"o_buyset.areacount", BSON_TYPE_INT32},
      {"s_ref", BSON_TYPE_OID},         {"l_date", BSON_TYPE_DATE_TIME},
  };
  for (const auto& [path, type] : types) EXPECT_EQ(StoredType(stored, path), type) << path;

  auto [doc, ok] = mgo_->FindById("items", id.Hex(), Value());
  ASSERT_TRUE(ok);
  // What is read back differs from what was set in three places: the id joins the fields, `i_big`
  // returns as Int64, and the null list reference returns as a plain null, since BSON null does
  // not record what it was made from.
  Map expected = set;
  expected["_id"] = id;
  expected["i_big"] = Int64{int64_t{1} << 40};  // stored as int64, so read as Int64
  expected["a_never"] = Value();
  EXPECT_EQ(Value(doc), Value(expected)) << Value(doc).ToLogText();
  // The kinds are checked on their own: an int32 must come back as a plain int, not an Int64, and
  // an empty array as a list, not as null.
  EXPECT_EQ(common::Lookup(doc, "i_small").kind(), common::Kind::kInt);
  EXPECT_EQ(common::Lookup(doc, "a_empty").kind(), common::Kind::kList);
}

TEST_F(MongodbSimTest, UpdateByIdMatchesTextIdsAsObjectIdsAndOtherIdsAsTheyAre) {
  const ObjectId id = Create(kTestDb, "items", Map{{"n", 0}});
  struct IdCase {
    const char* name;
    Value id;
    int expected_n;
  };
  // The cases share one document and their order matters, since `expected_n` is the running total:
  // 0 and 0 for ids that miss, 1 after the text id, 2 after the object id value, and still 2 after
  // the 25-digit text.
  const IdCase cases[] = {
      {"bad text matches the all-zero id", "zz", 0},
      {"unknown text id", NewObjectId().Hex(), 0},
      {"text id", id.Hex(), 1},
      {"object id value", id, 2},
      {"text that is no object id matches nothing", id.Hex() + "0", 2},
  };
  for (const IdCase& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    // True even when the id matches nothing: an update that changes no document is not an error.
    // Nor is a malformed text id logged here, unlike in FindById.
    EXPECT_TRUE(mgo_->UpdateById("items", c.id, Map{{"$inc", Map{{"n", 1}}}}));
    EXPECT_TRUE(capture.Lines().empty());
    auto [doc, ok] = mgo_->FindById("items", id.Hex(), "{'n':1}");
    EXPECT_EQ(common::Lookup(doc, "n"), Value(c.expected_n));
  }
}

TEST_F(MongodbSimTest, UpdateErrorsAreLoggedAndGiveFalse) {
  const ObjectId id = Create(kTestDb, "items", Map{{"n", 0}});
  struct ErrorCase {
    const char* name;
    Value update;
  };
  // An update must consist of operators such as "$set", which {"n": 1} lacks. ~uint64_t{0} is 2^64
  // - 1, above the int64 maximum of 2^63 - 1, so it has no BSON integer to go into.
  const ErrorCase cases[] = {
      {"no update operator", Map{{"n", 1}}},
      {"absent update", Value()},
      {"value that cannot be stored", Map{{"$set", Map{{"n", Value(~uint64_t{0})}}}}},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    EXPECT_FALSE(mgo_->UpdateById("items", id.Hex(), c.update));
    const std::vector<std::string> lines = capture.Lines();
    // One line for each failure, so an error is not logged again on its way out. ASSERT also
    // guards the lines[0] below.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("UpdateByIdError ")) << lines[0];
  }
}

TEST_F(MongodbSimTest, PastTheDeadlineReadsAreEmptyAndUpdatesFail) {
  const ObjectId id = Create(kTestDb, "items", Map{{"n", 0}});
  // The deadline is already over when the calls below begin, so they fail without depending on how
  // fast the server is.
  mgo_->Ctx = std::chrono::steady_clock::now();
  LogCapture capture;
  auto [doc, ok] = mgo_->FindById("items", id.Hex(), Value());
  EXPECT_TRUE(ok);
  EXPECT_TRUE(doc->empty());
  EXPECT_FALSE(mgo_->UpdateById("items", id.Hex(), Map{{"$set", Map{{"n", 1}}}}));
  // Comparing the whole log shows that the read added nothing: the single line comes from the
  // update.
  EXPECT_EQ(capture.Lines(), std::vector<std::string>{"UpdateByIdError context deadline exceeded"});
}

TEST_F(MongodbSimTest, FailuresRaisedInsideAreCaughtAndReturnTheirToken) {
  const ObjectId id = Create(kTestDb, "items", Map{{"n", 0}});
  LogCapture capture;
  // An "_id" map holding a number cannot become object ids: ObjToM raises.
  EXPECT_FALSE(mgo_->UpdateById("items", id.Hex(), "{'$set':{'n':1},'_id':{'$in':3}}"));
  // No update document to stamp.
  const auto lumo = NewMgo(addr_, "lumo", 2);
  EXPECT_FALSE(lumo->UpdateById("user", id.Hex(), Value()));
  const std::vector<std::string> lines = capture.Lines();
  EXPECT_GT(lines.size(), 2u);  // two failure lines and their stack lines
  // A token kept after a raised failure would lower the handle's capacity for good, and with
  // enough of them later calls would wait forever.
  EXPECT_EQ(mgo_->pool->held(), 0);
  EXPECT_EQ(lumo->pool->held(), 0);
}

TEST_F(MongodbSimTest, WithSizeTwoAThirdOperationWaitsForAToken) {
  const ObjectId id = Create(kTestDb, "items", Map{{"n", 7}});
  const auto handle = NewMgo(addr_, kTestDb, 2);
  // Both tokens are taken by hand, so the call in the thread below has to wait, whatever the
  // timing.
  handle->Open();
  handle->Open();
  std::atomic<bool> done = false;
  std::pair<MapRef, bool> found;
  std::thread third([&] {
    found = handle->FindById("items", id.Hex(), "{'n':1}");
    // Set after `found`, so seeing it true would mean that the call had returned.
    done = true;
  });
  // Returns once the third call is queued, which needs no sleep. The call cannot go further until
  // Close below, so the check that it is not done is no race.
  handle->pool->WaitForWaiters(1);
  EXPECT_FALSE(done);
  EXPECT_EQ(handle->pool->held(), 2);
  // The token passes straight to the waiting call, so held() stays at 2 until that call ends and
  // drops it to 1. The last Close brings it to 0.
  handle->Close();
  // `found` is written by the other thread without a lock, so it may be read only after the join.
  third.join();
  EXPECT_TRUE(found.second);
  EXPECT_EQ(common::Lookup(found.first, "n"), Value(7));
  handle->Close();
  EXPECT_EQ(handle->pool->held(), 0);
}

// Tasks waiting for a token hold no loop thread (all of them can wait at
// once on a couple of loop threads), and the client's blocking calls run on
// at most Size threads of the handle's own.
TEST_F(MongodbSimTest, TasksWaitForTokensWithoutHoldingAThread) {
  // Far more tasks than there are loop threads or tokens. If a waiting task held its thread, the
  // later tasks could not start and the count of waiters would never reach 200.
  constexpr int kTasks = 200;
  const ObjectId id = Create(kTestDb, "items", Map{{"n", 7}});
  const auto handle = NewMgo(addr_, kTestDb, 2);
  handle->Open();
  handle->Open();
  std::atomic<int> found{0};
  task::Group tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.Spawn([&] {
      auto [document, ok] = handle->FindById("items", id.Hex(), "{'n':1}");
      if (ok && common::Lookup(document, "n") == Value(7)) found.fetch_add(1);
    });
  }
  // Called from the test's own thread, since it blocks: inside a task it would hold up a loop
  // thread the others need.
  handle->pool->WaitForWaiters(kTasks);
  EXPECT_EQ(found.load(), 0);
  // These two tokens are enough for all 200 tasks, as each finished call hands its token to the
  // next waiter.
  handle->Close();
  handle->Close();
  ASSERT_TRUE(tasks.WaitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
  EXPECT_EQ(found.load(), kTasks);
  EXPECT_EQ(handle->pool->held(), 0);
  // At least one thread did the blocking calls, and never more than the Size of 2, although 200
  // calls went through.
  EXPECT_GE(handle->threads->threads(), 1u);
  EXPECT_LE(handle->threads->threads(), 2u);
}

TEST_F(MongodbSimTest, ASizeBelowOneIsTreatedAsOne) {
  const ObjectId id = Create(kTestDb, "items", Map{{"n", 7}});
  for (int64_t size : {0, -3}) {
    const auto handle = NewMgo(addr_, kTestDb, size);
    // With a capacity of 0, Put would find no free token and nobody to hand one over, so the
    // FindById below would never return.
    EXPECT_EQ(handle->pool->capacity(), 1);
    EXPECT_EQ(common::Lookup(handle->FindById("items", id.Hex(), Value()).first, "n"), Value(7));
  }
}

TEST(MongodbSimInitTest, SettingsThatMakeNoClientLogMgoInitErrorAndOperationsFailThroughCatch) {
  for (const char* addr : {"", "127.0.0.1:1,,127.0.0.1:2", "localhost:port", "h:1/admin"}) {
    SCOPED_TRACE(addr);
    LogCapture capture;
    // Built field by field because NewMgo, as used here, takes no user name or password. All
    // fields are set before InitPool, which makes the client from them.
    auto handle = std::make_shared<MongodbSim>();
    handle->MongodbAddr = addr;
    handle->DbName = kTestDb;
    handle->Size = 2;
    handle->UserName = "svc";
    handle->Password = "hunter2-secret";
    handle->InitPool();
    EXPECT_EQ(handle->C, nullptr);
    EXPECT_TRUE(capture.Has("mgo init error: "));

    auto [doc, ok] = handle->FindById("user", NewObjectId().Hex(), Value());
    // Without a client the read gives false and a null map, unlike a read the server fails, which
    // gives true and an empty map. Callers must check before using the map.
    EXPECT_FALSE(ok);
    EXPECT_EQ(doc, nullptr);
    EXPECT_FALSE(handle->UpdateById("user", NewObjectId().Hex(), Map{{"$set", Map{{"n", 1}}}}));
    // A bad id is found out before the client is needed.
    EXPECT_TRUE(handle->FindById("user", "bad", Value()).second);
    EXPECT_EQ(handle->pool->held(), 0);

    const std::vector<std::string> lines = capture.Lines();
    // Two of the three calls count: the find and the update with well-formed ids. The find with
    // the id "bad" returns before it needs the client.
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(), "the document client is absent (mgo init failed)"),
        2);
    // The password must not reach the log, neither in the init error nor in the lines that follow
    // a failed operation.
    for (const std::string& line : lines) {
      EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    }
  }
}

TEST(MongodbSimInitTest, LibmongocLinesReachTheLineLoggerFromWarningsUp) {
  // The handle is dropped at once, but the log handler of libmongoc belongs to the process, so the
  // routing stays in place for the lines below.
  NewMgo("127.0.0.1:1", kTestDb, 1);  // installs the routing
  LogCapture capture;
  const std::pair<mongoc_log_level_t, const char*> levels[] = {
      {MONGOC_LOG_LEVEL_ERROR, "error"},     {MONGOC_LOG_LEVEL_CRITICAL, "critical"},
      {MONGOC_LOG_LEVEL_WARNING, "warning"}, {MONGOC_LOG_LEVEL_MESSAGE, "message"},
      {MONGOC_LOG_LEVEL_INFO, "info"},       {MONGOC_LOG_LEVEL_DEBUG, "debug"},
      {MONGOC_LOG_LEVEL_TRACE, "trace"},
  };
  // The text goes through "%s", as mongoc_log takes a printf format.
  for (const auto& [level, text] : levels) mongoc_log(level, "cluster", "%s", text);
  EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"mongoc ERROR cluster: error",
                                                       "mongoc CRITICAL cluster: critical",
                                                       "mongoc WARNING cluster: warning"}));
}

TEST(MongodbSimInitTest, AServerThatIsDownLetsNewMgoGoOnAndCallsFailWithTheirResults) {
  UnusedPort down;
  LogCapture capture;
  const auto handle = NewMgo(down.Address(), kTestDb, 2);
  // Making the client opens no connection, so a server that is down is not noticed until an
  // operation needs it.
  ASSERT_NE(handle->C, nullptr);
  EXPECT_TRUE(capture.Lines().empty());

  // Both wait out server selection; run them side by side.
  std::pair<MapRef, bool> found;
  // A Size of 2 gives each call its own token. With one token the second would wait for the first
  // and the test would take twice as long.
  std::thread find([&] { found = handle->FindById("user", NewObjectId().Hex(), "{'o_zv':1}"); });
  const bool updated =
      handle->UpdateById("user", NewObjectId().Hex(), Map{{"$set", Map{{"n", 1}}}});
  find.join();

  EXPECT_TRUE(found.second);  // read errors are not reported
  ASSERT_NE(found.first, nullptr);
  EXPECT_TRUE(found.first->empty());
  EXPECT_FALSE(updated);
  EXPECT_TRUE(capture.Has("UpdateByIdError "));
  // Calls that fail by time-out give their tokens back as well.
  EXPECT_EQ(handle->pool->held(), 0);
}

}  // namespace
}  // namespace corvex::mongodb
