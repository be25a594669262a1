#pragma once
// The two ways a streamed request that the local LLM server could not take
// goes to the remote upstream instead: after a failed connection, and after
// a context overflow answer.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "error/expected.hpp"
#include "proxy/app_state.hpp"
#include "proxy/request_trace.hpp"
#include "http/http_message.hpp"
#include "types/chat.hpp"

namespace qf {

struct StreamFallback {
  // The request as it went to the local server (cut messages, llm.model,
  // stream_options added); the fallback restores model and messages.
  types::ChatCompletionRequest sent;
  // The conversation as received, when the local attempt sent another one.
  std::optional<std::vector<types::ChatMessage>> received_messages;
  std::string model_name;
  std::optional<std::string> client_key;
  std::optional<std::string> profile;
  std::optional<std::string> authorization;
};

// The local server gave no response head (or, with
// routing.fallback_on_local_error, an error status): whatever the remote
// upstream answers is relayed as an event stream.
boost::asio::awaitable<Expected<net::Response, Error>> connection_fallback(
    AppStatePtr state, StreamFallback fallback, RequestTrace& trace,
    metrics::FallbackReason reason = metrics::kFallbackLocalUnreachable);

// The local server ran out of context: a 2xx remote answer is relayed as an
// event stream, any other is answered as JSON with its body.
boost::asio::awaitable<Expected<net::Response, Error>> overflow_fallback(AppStatePtr state, StreamFallback fallback,
                                                                         RequestTrace& trace);

// "upstream-config", "client-passthrough" or "none".
std::string_view credentials_label(const UpstreamSelection& selection,
                                   const std::optional<std::string>& authorization);

}  // namespace qf
