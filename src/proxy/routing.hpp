#pragma once
// The non-streamed path carrying out the routing decision: fast local
// routing by intent, the explicit local model, and the remote upstream for
// everything else.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "error/error.hpp"
#include "error/expected.hpp"
#include "proxy/app_state.hpp"
#include "proxy/remote_leg.hpp"
#include "proxy/request_trace.hpp"
#include "http/http_message.hpp"
#include "types/chat.hpp"

namespace qf {

// A copy of `request` holding `messages` and `model` instead of its own; the
// original conversation is not copied (it is moved aside and back).
types::ChatCompletionRequest local_request(types::ChatCompletionRequest& request,
                                           std::vector<types::ChatMessage> messages,
                                           const std::string& model);

// `request` is left as it came whatever the outcome. A `remote_leg`, when
// given, answers wherever the remote upstream would.
boost::asio::awaitable<Expected<net::Response, Error>> route_non_stream(
    AppStatePtr state, types::ChatCompletionRequest& request, const std::optional<std::string>& authorization,
    const std::optional<std::string>& profile_name, bool skip_classification, RequestTrace& trace,
    const RemoteLeg& remote_leg = {});

}  // namespace qf
