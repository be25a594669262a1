#pragma once
// The pipeline's own client for the local LLM. No request path sends through
// it: chat requests reach the local server through the shared client.

#include <memory>

#include "config/config.hpp"
#include "error/error.hpp"
#include "error/expected.hpp"
#include "upstream/http_client.hpp"

namespace qf {

struct LlmClient {
  LlmConfig config;
  std::shared_ptr<client::HttpClient> client;

  // An HTTP client whose only setting is a total time-out of llm.timeout_secs.
  static Expected<LlmClient, Error> create(LlmConfig config);
};

}  // namespace qf
