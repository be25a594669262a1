#pragma once
// Any JSON text read into a JsonValue, for documents that have no record of
// their own (answers of upstreams, Messages requests before their checks).

#include <string_view>

#include "error/expected.hpp"
#include "types/chat.hpp"
#include "types/json_value.hpp"

namespace qf::types {

// A syntax fault gives a DecodeError of kind Syntax with its position.
Expected<JsonValue, DecodeError> parse_json(std::string_view text);

// Member `key` of an object value, or null when `value` is no object or lacks it.
const JsonValue* member(const JsonValue& value, std::string_view key);
const std::string* string_member(const JsonValue& value, std::string_view key);

}  // namespace qf::types
