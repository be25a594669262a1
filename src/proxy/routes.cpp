#include "proxy/routes.hpp"

#include <optional>

#include "proxy/dialect_routes.hpp"
#include "proxy/handlers.hpp"
#include "proxy/server.hpp"

namespace qf {

namespace {

constexpr std::string_view kHealthPath = "/health";
constexpr std::string_view kOllamaPrefix = "/ollama/";
constexpr std::string_view kChatPath = "/v1/chat/completions";

// The requests_total route of a path; the chat handler counts its own
// requests (their route is decided inside), and unknown paths are not counted.
std::optional<metrics::RequestRoute> counted_route(std::string_view path) {
  if (path == "/v1/models") return metrics::kRequestModels;
  if (path == kHealthPath) return metrics::kRequestHealth;
  if (path == "/stats") return metrics::kRequestStats;
  if (path == "/metrics") return metrics::kRequestMetrics;
  if (path == "/v1/messages" || path == "/v1/messages/count_tokens") return metrics::kRequestMessages;
  if (path == "/v1/responses") return metrics::kRequestResponses;
  if (path == "/api/chat" || path == "/ollama/api/chat") return metrics::kRequestOllamaChat;
  if (path == "/api/generate" || path == "/ollama/api/generate") return metrics::kRequestOllamaGenerate;
  if (path.starts_with(kOllamaPrefix) || path.starts_with("/api/")) return metrics::kRequestOllama;
  if (path == "/v1/embeddings") return metrics::kRequestEmbeddings;
  if (path == "/v1/completions") return metrics::kRequestCompletions;
  return std::nullopt;
}

net::DispatchHooks dispatch_hooks(std::shared_ptr<metrics::ServiceMetrics> service_metrics) {
  net::DispatchHooks hooks;
  hooks.started = [m = service_metrics] { m->request_started(); };
  hooks.ended = [m = service_metrics] { m->request_ended(); };
  hooks.answered = [m = service_metrics](const net::Request& request, const net::Response& response) {
    if (request.path == kChatPath) return;
    if (const auto route = counted_route(request.path)) m->record_request(*route, response.status);
  };
  return hooks;
}

// The access checks from the configuration. The Host check applies only to a
// service bound to a loopback address, where any other name must be a
// foreign one pointed at this machine; /health reveals nothing and answers
// probes whatever name they use.
net::AccessPolicy access_policy(const ServerConfig& server) {
  net::AccessPolicy policy;
  policy.allowed_origins = server.cors_allowed_origins;
  const auto bind = parse_bind_address(server.bind);
  policy.loopback_hosts_only = bind && net::is_loopback_address(bind->address());
  policy.allowed_hosts = server.allowed_hosts;
  policy.any_host_paths = {std::string(kHealthPath)};
  return policy;
}

// Adapts a synchronous handler to the router's coroutine signature.
template <class F>
net::Handler sync_handler(F f) {
  return [f = std::move(f)](net::Request&) -> awaitable<net::Response> { co_return f(); };
}

template <class F>
net::Handler async_handler(AppStatePtr state, F f) {
  return [state = std::move(state), f](net::Request& request) { return f(state, request); };
}

}  // namespace

std::shared_ptr<const net::Router> build_router(AppStatePtr state) {
  auto router = std::make_shared<net::Router>(access_policy(state->config.server));
  router->add("/v1/chat/completions", net::Methods::Any,
              async_handler(state, chat_completions_handler));
  router->add("/v1/responses", net::Methods::Post, async_handler(state, responses_handler));
  router->add("/v1/route/explain", net::Methods::Post, async_handler(state, route_explain_handler));
  router->add("/v1/models", net::Methods::Any,
              sync_handler([state] { return models_handler(*state); }));
  router->add(std::string(kHealthPath), net::Methods::Any, sync_handler([state] { return health_handler(*state); }));
  router->add("/stats", net::Methods::Any,
              sync_handler([state] { return stats_handler(*state); }));
  router->add("/metrics", net::Methods::Any, sync_handler([state] { return metrics_handler(*state); }));
  router->add("/", net::Methods::Get, sync_handler([] { return root_redirect_handler(); }));
  router->add("/dashboard", net::Methods::Get, sync_handler([] { return dashboard_page_handler(); }));
  router->add("/dashboard/dashboard.js", net::Methods::Get, sync_handler([] { return dashboard_script_handler(); }));
  router->add("/dashboard/data", net::Methods::Get,
              [state](net::Request& request) -> awaitable<net::Response> {
                co_return dashboard_data_handler(*state, request);
              });
  router->add("/ollama/ps", net::Methods::Get, async_handler(state, ollama_ps_handler));
  router->add("/ollama/tags", net::Methods::Get, async_handler(state, ollama_tags_handler));
  router->add("/ollama/show", net::Methods::Post, async_handler(state, ollama_show_handler));
  // The Messages API; Ollama's API at the root and under the paths the
  // official Ollama clients build from a host of http://<quillfen>/ollama
  // ("host + /api/" + name); the OpenAI embeddings and completions.
  add_dialect_routes(*router, state);
  router->set_hooks(dispatch_hooks(state->metrics));
  return router;
}

}  // namespace qf
