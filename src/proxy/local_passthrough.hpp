#pragma once
// A non-streamed chat completion answered by the local LLM server.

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

// Any answer of the local server (error statuses included) is a response;
// only a failure to reach or read it is an Upstream error.
boost::asio::awaitable<Expected<net::Response, Error>> local_llm_passthrough(
    AppStatePtr state, const types::ChatCompletionRequest& request, const std::optional<std::string>& profile_name,
    RequestTrace& trace);

}  // namespace qf
