#pragma once
// An arbitrary JSON value as the service keeps it: integers as unsigned or
// signed 64-bit when they fit, otherwise doubles; objects with one entry per
// key (the last occurrence wins), kept in ascending byte order of the keys.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace qf::types {

struct JsonValue;
using JsonArray = std::vector<JsonValue>;
using JsonObject = std::map<std::string, JsonValue>;

struct JsonValue {
  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, JsonArray,
               JsonObject>
      v = nullptr;
};

}  // namespace qf::types
