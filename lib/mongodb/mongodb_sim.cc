/*
 * Runs reads and updates by _id against one database through a pool of libmongoc clients. An
 * operation first takes a token on the calling task, then prepares its arguments, and only then
 * moves to the handle's own threads, where a client is borrowed for the blocking call. Tokens and
 * clients are held by scope objects, so both go back when a Failure is raised as well as on a
 * normal return. InitPool must come first, because it creates the token queue, the threads and the
 * client pool that the other methods use.
 */
#include "lib/mongodb/mongodb_sim.h"

#include <algorithm>
#include <mutex>

#include "lib/common/line_logger.h"
#include "lib/common/recover.h"
#include "lib/mongodb/bson_value.h"
#include "lib/mongodb/client_uri.h"
#include "lib/mongodb/document_map.h"

namespace corvex::mongodb {
namespace {

using common::Catch;
using common::MapRef;
using common::Raise;
using common::Value;

constexpr std::chrono::hours kOperationDeadline{99999};
constexpr std::chrono::seconds kConnectDeadline{60};
constexpr const char* kDeadlineExceeded = "context deadline exceeded";

// libmongoc writes debug and monitoring lines to standard error unless told
// otherwise; the service's standard error carries its own lines only, so
// warnings and worse go through the line logger and the rest is dropped.
void RouteMongocLog(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  // libmongoc's level numbers grow as severity falls (error is 0, warning 2, debug 5), so a
  // greater number means a less serious line.
  if (level > MONGOC_LOG_LEVEL_WARNING) return;
  common::LogLine(std::string("mongoc ") + mongoc_log_level_str(level) + " " + domain + ": " +
                  message);
}

// Several handles may be initialised, even at the same time, but the set-up runs once per process;
// later callers wait until it is complete.
void InitMongocOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Before the initialisation, which may warn already.
    mongoc_log_set_handler(RouteMongocLog, nullptr);
    mongoc_init();
  });
}

std::shared_ptr<mongoc_client_pool_t> MakeClientPool(const MongodbSim& handle, std::string* error) {
  // The settings hold views into the handle's strings, which stay valid because the URI is built
  // before this call returns.
  UriPtr uri = BuildClientUri({.hosts = handle.MongodbAddr,
                               .max_pool_size = handle.Size,
                               .user_name = handle.UserName,
                               .password = handle.Password,
                               .repl_set = handle.ReplSet},
                              error);
  if (!uri) return nullptr;
  bson_error_t pool_error;
  mongoc_client_pool_t* pool = mongoc_client_pool_new_with_error(uri.get(), &pool_error);
  if (pool == nullptr) {
    *error = pool_error.message;
    return nullptr;
  }
  // The error format has to be chosen before the first client is taken from the pool.
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  // The custom deleter destroys the pool when its last holder goes, be it the handle or a running
  // lease.
  return std::shared_ptr<mongoc_client_pool_t>(pool, mongoc_client_pool_destroy);
}

// Holds a token of the handle for one operation.
class OperationToken {
 public:
  // If Open raises, the object was never constructed and its destructor does not run, so no token
  // is given back that was not taken.
  explicit OperationToken(MongodbSim& handle) : handle_(handle) { handle_.Open(); }
  ~OperationToken() { handle_.Close(); }
  OperationToken(const OperationToken&) = delete;
  OperationToken& operator=(const OperationToken&) = delete;

 private:
  MongodbSim& handle_;
};

// A client borrowed from the pool, and one collection of it.
class CollectionLease {
 public:
  CollectionLease(const MongodbSim& handle, std::string_view coll) {
    // Raising before anything is borrowed leaves nothing to return, as the destructor does not run
    // for a failed constructor.
    if (!handle.C) Raise("the document client is absent (mgo init failed)");
    // A holder of its own keeps the pool alive until the client has been pushed back.
    pool_ = handle.C;
    // Waits while all clients are out. The pool's limit and the number of threads both come from
    // Size, so a thread should normally find a client free.
    client_ = mongoc_client_pool_pop(pool_.get());
    collection_ =
        mongoc_client_get_collection(client_, handle.DbName.c_str(), std::string(coll).c_str());
  }
  ~CollectionLease() {
    // The collection was made from the client, so it is destroyed before the client goes back and
    // can be used by another thread.
    mongoc_collection_destroy(collection_);
    mongoc_client_pool_push(pool_.get(), client_);
  }
  CollectionLease(const CollectionLease&) = delete;
  CollectionLease& operator=(const CollectionLease&) = delete;

  mongoc_collection_t* get() const { return collection_; }

 private:
  std::shared_ptr<mongoc_client_pool_t> pool_;
  mongoc_client_t* client_ = nullptr;
  mongoc_collection_t* collection_ = nullptr;
};

// A clock reading exactly at the deadline already counts as expired.
bool Expired(const MongodbSim& handle) { return std::chrono::steady_clock::now() >= handle.Ctx; }

void AppendObjectId(bson_t* out, const char* key, const common::ObjectId& id) {
  bson_oid_t oid;
  std::copy(id.bytes.begin(), id.bytes.end(), oid.bytes);
  BSON_APPEND_OID(out, key, &oid);
}

// Reads one document into result; errors leave it empty and go unreported.
void FindOne(mongoc_collection_t* collection, const common::ObjectId& id, const MapRef& projection,
             common::Map& result) {
  ScopedBson filter;
  AppendObjectId(filter.get(), "_id", id);
  ScopedBson opts;
  std::string error;
  if (projection && !projection->empty()) {
    // The child document writes into the parent's buffer, so opts must not be appended to until
    // the child is closed. It is therefore closed before the encoding result is examined, on
    // failure too.
    bson_t fields;
    BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "projection", &fields);
    const bool encoded = AppendMap(*projection, &fields, &error);
    bson_append_document_end(opts.get(), &fields);
    if (!encoded) return;
  }
  BSON_APPEND_INT64(opts.get(), "limit", 1);
  // Asks the server to close its cursor after the first batch, so none stays open for a single
  // document.
  BSON_APPEND_BOOL(opts.get(), "singleBatch", true);
  mongoc_cursor_t* cursor =
      mongoc_collection_find_with_opts(collection, filter.get(), opts.get(), nullptr);
  const bson_t* document = nullptr;
  // The document belongs to the cursor and is valid only until the cursor moves or is destroyed,
  // so it is converted first.
  if (mongoc_cursor_next(cursor, &document)) result = BsonToMap(*document);
  mongoc_cursor_destroy(cursor);
}

// Sends the update; the reason of a failure goes to *error.
bool UpdateOne(mongoc_collection_t* collection, const Value& id, const MapRef& update,
               std::string* error) {
  ScopedBson filter;
  if (const std::string* hex = id.string_if()) {
    // A text that is not an object id becomes the all-zero id, so the update is still sent with
    // that filter.
    AppendObjectId(filter.get(), "_id", ObjectIdOrZero(*hex));
  } else if (!AppendValue(filter.get(), "_id", id, error)) {
    return false;
  }
  if (!update) {
    *error = "the update document is absent";
    return false;
  }
  ScopedBson document;
  if (!AppendMap(*update, document.get(), error)) return false;
  bson_error_t update_error;
  // This call accepts documents made of update operators such as "$set"; a plain replacement
  // document comes back as an error.
  if (!mongoc_collection_update_one(collection, filter.get(), document.get(), nullptr, nullptr,
                                    &update_error)) {
    *error = update_error.message;
    return false;
  }
  return true;
}

}  // namespace

void MongodbSim::InitPool() {
  // The library must be ready before MakeClientPool parses a URI.
  InitMongocOnce();
  // Tokens and threads get the same limit, so an operation that holds a token does not queue
  // behind others for a thread. A Size of 0 or less gives one of each.
  pool = std::make_shared<TokenQueue>(std::max<int64_t>(Size, 1));
  threads =
      std::make_shared<task::BlockingPool>(static_cast<std::size_t>(std::max<int64_t>(Size, 1)));
  // Both deadlines are counted from a single clock reading.
  const auto now = std::chrono::steady_clock::now();
  Ctx = now + kOperationDeadline;
  ShortCtx = now + kConnectDeadline;
  std::string error;
  C = MakeClientPool(*this, &error);
  if (!C) common::LogLine("mgo init error: " + error);
}

void MongodbSim::Open() {
  if (!pool) Raise("the document handle is not initialised");
  pool->Put();
}

void MongodbSim::Close() {
  if (pool) pool->Take();
}

std::pair<MapRef, bool> MongodbSim::FindById(std::string_view coll, std::string_view id,
                                             const Value& fields) {
  // The first argument is what the caller receives when the body raises, here a null map and
  // false.
  return Catch(std::pair<MapRef, bool>(nullptr, false), [&]() -> std::pair<MapRef, bool> {
    // Being local to the body, the token is released before Catch returns to the caller.
    OperationToken token(*this);
    const MapRef projection = ObjToOth(fields);
    auto result = std::make_shared<common::Map>();
    const std::optional<common::ObjectId> object_id = common::ObjectId::FromHex(id);
    if (!object_id) {
      common::LogLine("_id error invalid object id \"" + std::string(id) +
                      "\": want 24 hexadecimal digits");
      return {result, true};
    }
    // The captures by reference, here and in UpdateById, are sound because Run holds the caller
    // until the work is finished; result is read only after that.
    threads->Run([&] {
      CollectionLease collection(*this, coll);
      // Past the deadline the read is skipped and the map stays empty, as it does for a document
      // that was not found.
      if (!Expired(*this)) FindOne(collection.get(), *object_id, projection, *result);
    });
    return {result, true};
  });
}

bool MongodbSim::UpdateById(std::string_view coll, const Value& id, const Value& update) {
  return Catch(false, [&] {
    OperationToken token(*this);
    // A map given by the caller is used itself, so the stamp below also appears in the caller's
    // map; a text yields a map private to this call.
    MapRef document = ObjToM(update);
    // Raises for an absent document when this is the stamped collection; elsewhere the absent
    // document travels on and UpdateOne reports it.
    autoUpdateTime(DbName, coll, document);
    std::string error;
    bool updated = false;
    threads->Run([&] {
      CollectionLease collection(*this, coll);
      // The deadline is tested on the worker thread, after a client was obtained, so time spent
      // waiting counts as well.
      if (Expired(*this)) {
        error = kDeadlineExceeded;
      } else {
        updated = UpdateOne(collection.get(), id, document, &error);
      }
    });
    if (!updated) common::LogLine("UpdateByIdError " + error);
    return updated;
  });
}

// The fields are filled before InitPool because it reads them once to build the client.
// Credentials and replica set stay empty on this path, and the handle is returned even when no
// client could be made.
std::shared_ptr<MongodbSim> NewMgo(std::string addr, std::string db, int64_t size) {
  auto handle = std::make_shared<MongodbSim>();
  handle->MongodbAddr = std::move(addr);
  handle->DbName = std::move(db);
  handle->Size = size;
  handle->InitPool();
  return handle;
}

}  // namespace corvex::mongodb
