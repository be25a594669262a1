#pragma once
// Client authentication against the configured API key profiles: the plain
// yes/no check of the Ollama endpoints and the chat form, which also names
// the matching profile.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config/config.hpp"
#include "error/error.hpp"
#include "error/expected.hpp"
#include "http/http_message.hpp"

namespace qf {

inline constexpr std::string_view kInvalidApiKey = "Invalid or missing API key";

// What an accepted chat request carries on: both empty when no profiles are configured.
struct AuthAccepted {
  std::optional<std::string> profile_name;
  bool skip_intent_classification = false;
};

// Accepts (monostate) or rejects with Error::Unauthorized after one WARN line.
Expected<std::monostate, Error> check_auth(const net::Headers& headers, const Config& config);

// The same decision for the chat endpoint; the rejection line names the requested model.
Expected<AuthAccepted, Error> check_chat_auth(const net::Headers& headers, const Config& config,
                                              std::string_view requested_model);

// A non-secret rendering of a presented key for log lines.
std::string key_fingerprint(const std::optional<std::string_view>& key);

}  // namespace qf
