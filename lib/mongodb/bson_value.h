// Loose values to BSON documents and back.
//
// Writing keeps the kind a value was given: a plain integer (Kind::kInt)
// becomes int32 when it fits and int64 otherwise, an Int64 always int64, both
// float widths double, a map an embedded document, a list an array (an empty
// list an empty array), a null value, a map handle holding no map and a list
// handle holding no list BSON null, a Date a date_time, an ObjectId an oid,
// Bytes generic binary. An unsigned integer becomes int32 or int64 by size; one
// beyond the int64 range cannot be written.
//
// Reading gives embedded documents as maps, arrays as lists (an empty array as
// an empty list), int32 as a plain integer, int64 as Int64, double as a 64-bit
// float, oid as ObjectId, date_time as Date, null and undefined as null,
// binary as Bytes, decimal128 as its text, timestamp as Int64 (seconds in the
// high 32 bits). Other BSON types (regex, code, min/max keys) read as null.
//
// Pure functions; safe from any thread.
#pragma once

#include <bson/bson.h>

#include <string>

#include "lib/common/value.h"

namespace corvex::mongodb {

// A bson_t destroyed with its scope.
class ScopedBson {
 public:
  ScopedBson() { bson_init(&document_); }
  ~ScopedBson() { bson_destroy(&document_); }
  ScopedBson(const ScopedBson&) = delete;
  ScopedBson& operator=(const ScopedBson&) = delete;

  bson_t* get() { return &document_; }
  const bson_t& operator*() const { return document_; }

 private:
  bson_t document_;
};

// Appends every entry of map to out, in the map's order (text order, or a
// record's declared order). On failure returns false
// with a reason in *error; out then holds a part of the entries.
bool AppendMap(const common::Map& map, bson_t* out, std::string* error);

// Appends one value under key.
bool AppendValue(bson_t* out, std::string_view key, const common::Value& value, std::string* error);

// Reads every field of document into a new map.
common::Map BsonToMap(const bson_t& document);

}  // namespace corvex::mongodb
