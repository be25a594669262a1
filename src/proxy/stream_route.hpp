#pragma once
// The streamed chat completions route: routing, the first request, the
// fallbacks to remote and the event-stream relay.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "error/error.hpp"
#include "error/expected.hpp"
#include "proxy/app_state.hpp"
#include "proxy/remote_leg.hpp"
#include "proxy/request_trace.hpp"
#include "http/http_message.hpp"
#include "routing/route_decision.hpp"
#include "types/chat.hpp"

namespace qf {

// Carries out `decision` for a streamed request. Returns the response head
// with a streaming body, a plain answer (local 400, overflow fallback error),
// or an Upstream error. A `remote_leg`, when given, answers wherever the
// remote upstream would (fallbacks included). `request` and `decision` are
// the caller's, kept alive by it until the result: taken by reference, they
// are not copied into the frame that waits for the upstream.
boost::asio::awaitable<Expected<net::Response, Error>> stream_chat_completions(
    AppStatePtr state, types::ChatCompletionRequest&& request, std::optional<std::string> authorization,
    RouteDecision&& decision, RequestTrace& trace, RemoteLeg remote_leg = {});

}  // namespace qf
