#pragma once
// Relays the Ollama-compatible endpoints to the native API of the
// local model server.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "error/error.hpp"
#include "error/expected.hpp"
#include "proxy/app_state.hpp"
#include "http/http_message.hpp"

namespace qf {

// The url of the upstream named "local" without trailing "/v1" and then "/",
// else llm.endpoint without trailing "/v1/chat/completions" and then "/".
std::string ollama_base_url(const Config& config);

// `method` base+`path` with `body` (no headers of the client's); the answer's
// status and body with content-type application/json, or an Upstream error.
boost::asio::awaitable<Expected<net::Response, Error>> forward_to_ollama(
    AppStatePtr state, std::string_view method, std::string_view path,
    std::optional<std::string> body);

}  // namespace qf
