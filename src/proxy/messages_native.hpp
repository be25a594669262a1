#pragma once
// The Messages request forwarded natively to an `api: anthropic` upstream:
// the client's bytes unchanged, its end-to-end headers passed on, the answer
// relayed as it came.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "error/error.hpp"
#include "error/expected.hpp"
#include "proxy/app_state.hpp"
#include "proxy/request_trace.hpp"
#include "http/http_message.hpp"
#include "types/chat.hpp"

namespace qf {

inline constexpr std::string_view kMessagesSuffix = "/messages";
inline constexpr std::string_view kCountTokensSuffix = "/messages/count_tokens";

struct NativeMessages {
  std::string body;   // as the client sent it
  std::string model;  // the statistics name
  std::optional<std::string> client_key;
  std::optional<std::string> profile;
  // The client's end-to-end headers (net::end_to_end_headers): anthropic-*,
  // user-agent, session ids.
  net::Headers client_headers;
  bool stream = false;
  // Set when fallbacks answering in chat completions may take over (at
  // upstreams speaking them, or the local model), and when the model asked
  // for is at such an upstream: the translated request, the client's
  // authorization for those upstreams, and the answer's translation back.
  const types::ChatCompletionRequest* chat = nullptr;
  std::optional<std::string> authorization;
  std::function<boost::asio::awaitable<net::Response>(net::Response chat_answer, std::string model)> from_chat;
};

// POST {selection.url}{suffix} with x-api-key (the upstream's key, else the
// client's), the client's headers, anthropic-version (the client's, else a
// default), the selection's user agent over the client's, and the body
// unchanged.
boost::asio::awaitable<Expected<net::Response, Error>> forward_natively(AppStatePtr state,
                                                                        const UpstreamSelection& selection,
                                                                        const NativeMessages& native,
                                                                        std::string_view suffix,
                                                                        RequestTrace* trace = nullptr);

}  // namespace qf
