// corvex_seed: puts member documents into the document store for a local demo.
//
//   corvex_seed HOST:PORT DATABASE COLLECTION FILE
//
// FILE holds a JSON array of documents in MongoDB extended JSON, each with an
// "_id" ({"$oid": "<24 hex digits>"}). Every document replaces the stored one
// with the same id or is inserted, so seeding again restores the demo state.
#include <mongoc/mongoc.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace {

// Owns one heap bson_t (a unique_ptr of bson_t would drop its alignment attribute).
class BsonPtr {
 public:
  explicit BsonPtr(bson_t* b) : b_(b) {}
  BsonPtr(const BsonPtr&) = delete;
  BsonPtr& operator=(const BsonPtr&) = delete;
  ~BsonPtr() {
    if (b_ != nullptr) bson_destroy(b_);
  }
  bson_t* get() const { return b_; }
  explicit operator bool() const { return b_ != nullptr; }

 private:
  bson_t* b_;
};

struct ClientDeleter {
  void operator()(mongoc_client_t* c) const { mongoc_client_destroy(c); }
};
struct CollectionDeleter {
  void operator()(mongoc_collection_t* c) const { mongoc_collection_destroy(c); }
};

void QuietLog(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  if (level <= MONGOC_LOG_LEVEL_ERROR) std::fprintf(stderr, "%s: %s\n", domain, message);
}

int Seed(const std::string& address, const std::string& database, const std::string& collection,
         const std::string& path) {
  std::ifstream file(path);
  if (!file) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }
  std::stringstream text;
  text << file.rdbuf();
  // A top-level array is not a document; wrap it.
  const std::string wrapped = "{\"documents\": " + text.str() + "}";
  bson_error_t error;
  BsonPtr all(bson_new_from_json(reinterpret_cast<const uint8_t*>(wrapped.data()),
                                 static_cast<ssize_t>(wrapped.size()), &error));
  if (!all) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), error.message);
    return 1;
  }

  const std::string uri = "mongodb://" + address + "/?serverSelectionTimeoutMS=5000";
  std::unique_ptr<mongoc_client_t, ClientDeleter> client(mongoc_client_new(uri.c_str()));
  if (!client) {
    std::fprintf(stderr, "bad address %s\n", address.c_str());
    return 1;
  }
  std::unique_ptr<mongoc_collection_t, CollectionDeleter> coll(
      mongoc_client_get_collection(client.get(), database.c_str(), collection.c_str()));

  bson_iter_t documents;
  bson_iter_t entry;
  if (!bson_iter_init_find(&documents, all.get(), "documents") ||
      !BSON_ITER_HOLDS_ARRAY(&documents) || !bson_iter_recurse(&documents, &entry)) {
    std::fprintf(stderr, "%s: expected a JSON array of documents\n", path.c_str());
    return 1;
  }
  int count = 0;
  while (bson_iter_next(&entry)) {
    uint32_t length = 0;
    const uint8_t* data = nullptr;
    if (!BSON_ITER_HOLDS_DOCUMENT(&entry)) continue;
    bson_iter_document(&entry, &length, &data);
    bson_t document;
    if (!bson_init_static(&document, data, length)) continue;
    bson_iter_t id;
    if (!bson_iter_init_find(&id, &document, "_id")) {
      std::fprintf(stderr, "document %d has no _id\n", count);
      return 1;
    }
    BsonPtr selector(bson_new());
    bson_append_value(selector.get(), "_id", 3, bson_iter_value(&id));
    BsonPtr options(BCON_NEW("upsert", BCON_BOOL(true)));
    if (!mongoc_collection_replace_one(coll.get(), selector.get(), &document, options.get(),
                                       nullptr, &error)) {
      std::fprintf(stderr, "replace failed: %s\n", error.message);
      return 1;
    }
    ++count;
  }
  std::printf("seeded %d documents into %s.%s\n", count, database.c_str(), collection.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: corvex_seed HOST:PORT DATABASE COLLECTION FILE\n");
    return 2;
  }
  mongoc_init();
  mongoc_log_set_handler(QuietLog, nullptr);
  const int status = Seed(argv[1], argv[2], argv[3], argv[4]);
  mongoc_cleanup();
  return status;
}
