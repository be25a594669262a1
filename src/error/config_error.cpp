/*
 * Builds the display and debug texts of a configuration error from one table of kinds, and defines
 * the quoting helper that the service error shares.
 */
#include "error/config_error.hpp"

#include <string_view>

#include "error/text_util.hpp"

namespace qf {

namespace {

struct KindText {
  std::string_view name;
  std::string_view prefix;  // the display template without its trailing "{}"
};

KindText kind_text(ConfigError::Kind kind) {
  switch (kind) {
    case ConfigError::Kind::FileRead:
      return {"FileRead", "Failed to read configuration file: "};
    case ConfigError::Kind::Parse:
      return {"Parse", "Failed to parse configuration: "};
    case ConfigError::Kind::NotFound:
      return {"NotFound", "Configuration file not found: "};
    case ConfigError::Kind::Validation:
      return {"Validation", "Invalid configuration: "};
  }
  // Reached only by a value outside the enum, such as a cast integer; the message is then the bare
  // payload.
  return {"Unknown", ""};
}

}  // namespace

std::string ConfigError::message() const {
  std::string out(kind_text(kind_).prefix);
  out += payload_;
  return out;
}

std::string ConfigError::debug() const {
  std::string out(kind_text(kind_).name);
  out += '(';
  out += quoted(payload_);
  out += ')';
  return out;
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char c : text) {
    // Only these two characters are escaped: a"b becomes "a\"b", while line breaks pass through
    // unchanged.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace qf
