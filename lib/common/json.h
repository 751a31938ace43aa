// JSON text to loose values.
#pragma once

#include <optional>
#include <string_view>

#include "lib/common/value.h"

namespace corvex::common {

// Decodes one JSON text: objects become maps (a repeated key keeps its last
// value), arrays lists, every number a 64-bit float, strings texts,
// true/false booleans and null the absent value. Bytes that are not UTF-8 in
// a string read as U+FFFD. Nothing when the text is not valid JSON (a leading
// byte-order mark included) or nests arrays and objects more than 1000
// deep. Pure; safe from any thread.
std::optional<Value> ParseJson(std::string_view text);

}  // namespace corvex::common
