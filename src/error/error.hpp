#pragma once
// The service error: thirteen kinds, each with a message template, an HTTP
// status and a machine-readable code.

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "error/config_error.hpp"

namespace qf {

enum class ErrorKind {
  Config,
  Http,
  Json,
  Llm,
  Intent,
  Image,
  Io,
  Timeout,
  InvalidRequest,
  Upstream,
  Unauthorized,
  Routing,
  ToolExecution,
};

class Error {
 public:
  // The four wrapping kinds.
  static Error config(ConfigError e);
  // An HTTP client failure: its own message and its cause chain (outermost first).
  static Error http(std::string message, std::vector<std::string> causes = {});
  static Error json(std::string message);
  static Error io(std::error_code ec);
  static Error io(std::string message);
  // The nine text kinds.
  static Error text(ErrorKind kind, std::string payload);
  static Error upstream(std::string payload) { return text(ErrorKind::Upstream, std::move(payload)); }
  static Error unauthorized(std::string payload) {
    return text(ErrorKind::Unauthorized, std::move(payload));
  }

  ErrorKind kind() const { return kind_; }
  // The payload's own text (for wrapping kinds, the wrapped error's message).
  const std::string& payload() const { return payload_; }
  // Display form: the kind's template filled with the payload, e.g. "Upstream error: {}".
  std::string message() const;
  // Debug form used by the startup failure line, e.g. Config(Validation("...")).
  std::string debug() const;
  // Messages of the cause chain, starting at this error's cause.
  std::vector<std::string> causes() const;

  unsigned status() const;
  std::string_view code() const;

  // {"error":{"code":"...","message":"..."}}, compact.
  std::string json_body() const;

 private:
  Error(ErrorKind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}

  ErrorKind kind_;
  std::string payload_;
  std::optional<ConfigError> config_;
  std::vector<std::string> causes_;  // below the wrapped error (Http)
  std::optional<std::error_code> io_code_;
};

// One line: the message followed by " → cause" for every cause in the chain.
std::string error_chain(std::string_view message, const std::vector<std::string>& causes);

// JSON string literal (with quotes) by the usual escaping rules; UTF-8 kept as is.
std::string json_quote(std::string_view text);

}  // namespace qf
