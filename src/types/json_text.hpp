#pragma once
// Small writers for the compact JSON documents built by hand (statistics, model list).

#include <cstdint>
#include <string>
#include <string_view>

namespace qf::json_text {

// A JSON string literal: `"`, `\` and control bytes escaped, UTF-8 kept as is.
void append_string(std::string& out, std::string_view text);
void append_uint(std::string& out, std::uint64_t value);
void append_bool(std::string& out, bool value);

// `"name":` for member names known to need no escaping.
inline void append_key(std::string& out, std::string_view name) {
  out.push_back('"');
  out.append(name);
  out.append("\":");
}

}  // namespace qf::json_text
