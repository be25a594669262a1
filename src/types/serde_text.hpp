#pragma once
// The wording of decode failures, as serde phrases them, so that clients see
// the same texts whichever server they talk to.

#include <cstdint>
#include <string>
#include <string_view>

namespace qf::types::serde_text {

// Descriptions of the value found: `string "x"`, `integer `5``, ...
std::string unexpected_string(std::string_view value);
std::string unexpected_integer(std::int64_t value);
std::string unexpected_integer(std::uint64_t value);
std::string unexpected_float(double value);
std::string unexpected_bool(bool value);
inline constexpr std::string_view kUnexpectedNull = "null";
inline constexpr std::string_view kUnexpectedMap = "map";
inline constexpr std::string_view kUnexpectedSeq = "sequence";

std::string invalid_type(std::string_view unexpected, std::string_view expected);
std::string invalid_value(std::string_view unexpected, std::string_view expected);
std::string missing_field(std::string_view field);
std::string duplicate_field(std::string_view field);
std::string unknown_variant(std::string_view variant, std::string_view expected);

}  // namespace qf::types::serde_text
