#pragma once
// The route handlers. Each takes the shared state and the request and
// returns the complete response (an Error is already turned into its JSON
// answer by error_response).

#include <boost/asio/awaitable.hpp>

#include "dialect/chat_routing.hpp"
#include "error/error.hpp"
#include "proxy/app_state.hpp"
#include "http/http_message.hpp"

namespace qf {

using boost::asio::awaitable;

// {"error":{"code":...,"message":...}} with the kind's status.
net::Response error_response(const Error& error);

// 200 healthy; 503 draining once the graceful shutdown has begun.
net::Response health_handler(const AppState& state);
net::Response stats_handler(const AppState& state);
net::Response models_handler(const AppState& state);
// Prometheus text format 0.0.4; like /stats, no authentication.
net::Response metrics_handler(const AppState& state);

// The dashboard page and script (embedded), its data document (the key of
// a configured profile when there are profiles), and "/" sent to the page.
net::Response dashboard_page_handler();
net::Response dashboard_script_handler();
net::Response dashboard_data_handler(const AppState& state, const net::Request& request);
net::Response root_redirect_handler();

awaitable<net::Response> chat_completions_handler(AppStatePtr state, net::Request& request);
awaitable<net::Response> responses_handler(AppStatePtr state, net::Request& request);
// The routing decision for a chat request, without calling any server.
awaitable<net::Response> route_explain_handler(AppStatePtr state, net::Request& request);

awaitable<net::Response> ollama_ps_handler(AppStatePtr state, net::Request& request);
awaitable<net::Response> ollama_tags_handler(AppStatePtr state, net::Request& request);
awaitable<net::Response> ollama_show_handler(AppStatePtr state, net::Request& request);

inline constexpr std::string_view kEmbeddingsRoute = "/v1/embeddings";
inline constexpr std::string_view kCompletionsRoute = "/v1/completions";
// By model: the local model to the local server, any other to its upstream
// by model and profile. No fallback either way, so a fill-in-the-middle
// request for the local model never ends up at a remote one.
awaitable<net::Response> embeddings_handler(dialect::ChatRouting& routing, net::Request& request);
awaitable<net::Response> completions_handler(dialect::ChatRouting& routing, net::Request& request);

}  // namespace qf
