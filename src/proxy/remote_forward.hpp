#pragma once
// Non-streamed forwarding to the remote upstream: the bypass pass-through and
// the remote branch of the routing. Both relay status and body as they came.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "error/error.hpp"
#include "error/expected.hpp"
#include "proxy/app_state.hpp"
#include "proxy/request_trace.hpp"
#include "http/http_message.hpp"
#include "types/chat.hpp"

namespace qf {

// Records a bypass (and the rate limits); logs nothing of its own.
boost::asio::awaitable<Expected<net::Response, Error>> upstream_passthrough(
    AppStatePtr state, const types::ChatCompletionRequest& request, const std::optional<std::string>& authorization,
    RequestTrace& trace);

// Records a remote request, logs the exchange and passes the upstream's
// request id on as "x-quillfen-request-id".
boost::asio::awaitable<Expected<net::Response, Error>> non_stream_chat_completions(
    AppStatePtr state, const types::ChatCompletionRequest& request, const std::optional<std::string>& authorization,
    RequestTrace& trace);

}  // namespace qf
