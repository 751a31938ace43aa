// Loose values as document maps, and the update-time stamp of user documents.
//
// Callers hand documents, projections and updates to the document layer as
// maps, map handles or JSON texts; these functions turn them into the map
// handle that the layer writes. A map handle that holds no map is an absent
// map. Pure apart from autoUpdateTime's clock; safe from any thread, as long as
// no other thread changes a map that is handed in (it is used, not copied).
#pragma once

#include <string_view>

#include "lib/common/value.h"

namespace corvex::mongodb {

// The object id written as hex, or the all-zero id when hex is not exactly
// 24 hexadecimal digits.
common::ObjectId ObjectIdOrZero(std::string_view hex);

// A map or map handle: that same map (an absent one stays absent). A text:
// single quotes become double quotes and the text is decoded as JSON into a
// new map (numbers become 64-bit floats; a text that does not decode, or that
// is not a JSON object, gives an empty map). Then, with convert_id, an "_id"
// text becomes its object id and every value of an "_id" map becomes an object
// id, a failed conversion giving the all-zero id; a value of that map that is
// not text raises a Failure (lib/common/recover.h). Any other value: an absent
// map.
common::MapRef ObjToMQ(const common::Value& value, bool convert_id);

// ObjToMQ with id conversion.
common::MapRef ObjToM(const common::Value& value);

// ObjToMQ without id conversion.
common::MapRef ObjToOth(const common::Value& value);

// For the database "lumo" and the collection "user" only: sets
// "auto_updatetime" (Unix seconds, Int64) in the update's "$set" map, which is
// taken with ObjToM and made when absent, then stored back under "$set". An
// existing "$set" map is changed in place. Raises a Failure when update holds
// no map.
void autoUpdateTime(std::string_view db, std::string_view coll, common::MapRef& update);

}  // namespace corvex::mongodb
