#pragma once

#include <string>

namespace qf {

// The configuration error. The payload is the text of the underlying
// failure (OS error, YAML reader error) or the message itself.
class ConfigError {
 public:
  enum class Kind { FileRead, Parse, NotFound, Validation };

  ConfigError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind() const { return kind_; }
  const std::string& payload() const { return payload_; }

  // "Failed to read configuration file: {}", "Failed to parse configuration: {}", ...
  std::string message() const;
  // Kind("payload") with `"` and `\` escaped, e.g. Validation("llm.endpoint must not be empty").
  std::string debug() const;

 private:
  Kind kind_;
  std::string payload_;
};

}  // namespace qf
