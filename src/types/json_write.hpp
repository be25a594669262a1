#pragma once
// Compact JSON writing shared by the request encoder and any document the
// service builds itself: strings escaped the way serde_json escapes them and
// numbers in ryu's shortest round-trip form ("1.0", "1e21", "1.5e-7").

#include <cstdint>
#include <string>
#include <string_view>

#include "types/json_value.hpp"

namespace qf::types {

// Appends `text` as a quoted JSON string: `"` `\` \b \f \n \r \t escaped,
// other control bytes as \u00XX, everything else (UTF-8 included) as is.
void append_json_string(std::string_view text, std::string& out);

// Shortest text that reads back to the same value, ".0" on whole numbers,
// decimal notation for decimal exponents in [-5, 21), scientific otherwise;
// `null` when the value is not finite.
void append_json_number(double value, std::string& out);
void append_json_number(float value, std::string& out);
void append_json_number(std::uint64_t value, std::string& out);
void append_json_number(std::int64_t value, std::string& out);

// Compact form of an arbitrary value; object keys in ascending byte order.
void append_json(const JsonValue& value, std::string& out);
std::string to_json(const JsonValue& value);

// A client's JSON body with its top-level "model" replaced (a routing rule's
// or a fallback's choice); unchanged when it is not a JSON object.
std::string body_for_model(std::string_view body, const std::string& model);

}  // namespace qf::types
