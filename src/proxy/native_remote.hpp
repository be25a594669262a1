#pragma once
// A dialect's request sent natively to an upstream that speaks the dialect's
// protocol (the Messages API at an `api: anthropic` upstream): the client's
// bytes naming the model sent to, its end-to-end headers passed on, the
// answer relayed as it came. Fallbacks answering in chat completions (at
// upstreams speaking them, or the local model) get the chat translation,
// and their answers go through the dialect's translation.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "config/config.hpp"
#include "dialect/chat_routing.hpp"
#include "error/error.hpp"
#include "error/expected.hpp"
#include "http/http_message.hpp"
#include "proxy/app_state.hpp"
#include "proxy/request_trace.hpp"
#include "types/chat.hpp"

namespace qf {

struct NativeForward {
  // The request in the dialect's protocol, and how its answers read.
  const dialect::NativeRemote* native = nullptr;
  std::string model;  // the statistics name
  std::optional<std::string> client_key;
  std::optional<std::string> profile;
  bool stream = false;
  // False for requests that generate nothing (token counting): one call,
  // no statistics.
  bool counted = true;
  // Set when fallbacks answering in chat completions may take over, and
  // when the model asked for is at such an upstream: the translated
  // request and the client's authorization for those upstreams.
  const types::ChatCompletionRequest* chat = nullptr;
  std::optional<std::string> authorization;
};

// The upstream protocol an `api:` value names.
UpstreamApi upstream_api_named(std::string_view api);

// Whether one of `model`'s fallbacks is at an upstream speaking `api`, so
// the remote step must be able to send the client's body natively.
bool falls_back_to(const Config& config, const std::string& model, const std::optional<std::string>& key,
                   UpstreamApi api);

// POST {selection.url}{native path} with the key header (the upstream's
// key, else the client's), the client's headers, the dialect's default
// headers the client did not send, the selection's user agent over the
// client's, and the body unchanged.
boost::asio::awaitable<Expected<net::Response, Error>> send_native(AppStatePtr state,
                                                                   const UpstreamSelection& selection,
                                                                   const NativeForward& forward,
                                                                   RequestTrace* trace = nullptr);

}  // namespace qf
