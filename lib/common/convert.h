// Conversions of loose values into the plain integers, texts and maps that
// the entitlement operations work with.
//
// None of them fails and none logs: every input kind has a fixed answer, so a
// missing or malformed value becomes 0, empty text, the caller's default or a
// map handle that holds no map (which reads as an empty map). All are pure and
// safe to call from any number of threads.
#pragma once

#include <cstdint>
#include <string>

#include "lib/common/value.h"

namespace corvex::common {

// Signed integers of any width give their value, floats are truncated toward
// zero (NaN and values outside the int64 range give INT64_MIN), texts are
// parsed as strict decimals (optional sign, digits only; out-of-range texts
// saturate, anything else gives 0), every other kind gives 0.
int64_t Int64All(const Value& num);

// As Int64All, except that absent values and kinds other than integers,
// floats and texts give `defaultNum`; a text that does not parse still gives 0.
int64_t IntAllDef(const Value& num, int64_t defaultNum);

// IntAllDef(num, 0).
int64_t IntAll(const Value& num);

// The text itself for a text value; empty text for every other kind.
std::string ObjToString(const Value& old);

// A text has every apostrophe replaced by a double quote and is decoded as a
// JSON object (numbers become 64-bit floats); malformed JSON or a top level
// that is no object gives an empty map, a top-level null a handle with no map.
// A map value gives the same map (shared, not copied); any other kind gives a
// handle with no map.
MapRef ObjToMap(const Value& obj);

// `to` when b is set, else `fo`.
inline Value If(bool b, Value to, Value fo) { return b ? std::move(to) : std::move(fo); }

}  // namespace corvex::common
