/*
 * Sets up the local LLM's client from its configuration; an HTTP client that can't be created
 * becomes a configuration error of kind Validation.
 */
#include "proxy/llm_client.hpp"

#include <chrono>

namespace qf {

Expected<LlmClient, Error> LlmClient::create(LlmConfig config) {
  client::Settings settings;
  settings.total_timeout = std::chrono::seconds(config.timeout_secs);
  auto http = client::HttpClient::create(settings);
  if (!http) {
    return unexpected(Error::config(ConfigError(ConfigError::Kind::Validation, http.error())));
  }
  return LlmClient{std::move(config), std::move(*http)};
}

}  // namespace qf
