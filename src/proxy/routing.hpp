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
#include "routing/route_decision.hpp"
#include "types/chat.hpp"

namespace qf {

// A copy of `request` holding `messages` and `model` instead of its own; the
// original conversation is not copied (it is moved aside and back).
types::ChatCompletionRequest local_request(types::ChatCompletionRequest& request,
                                           std::vector<types::ChatMessage> messages,
                                           const std::string& model);

// The routing decision for `request`, made once by its handler and logged:
// a rule's model rewrite is applied to `request`, and the trace carries the
// decision's text from here on (header and log field).
RouteDecision decide_for(const AppState& state, types::ChatCompletionRequest& request,
                         const std::optional<std::string>& profile, bool skip_classification,
                         const net::Headers& headers, bool streamed, RequestTrace& trace);

// Whether a fast-routed request whose local answer has this status goes
// remote (routing.fallback_on_local_error): 5xx, and 4xx but 401, 403, 429.
bool is_local_error_status(unsigned status);

// Carries out `decision` for a plain request. `request` is left as it came
// whatever the outcome. A `remote_leg`, when given, answers wherever the
// remote upstream would.
boost::asio::awaitable<Expected<net::Response, Error>> route_non_stream(
    AppStatePtr state, types::ChatCompletionRequest& request, const std::optional<std::string>& authorization,
    const std::optional<std::string>& profile_name, RouteDecision& decision, RequestTrace& trace,
    const RemoteLeg& remote_leg = {});

}  // namespace qf
