#include "proxy/routing.hpp"

#include <utility>

#include "log/logging.hpp"
#include "proxy/local_passthrough.hpp"
#include "proxy/remote_forward.hpp"

namespace qf {
namespace {

constexpr std::string_view kLocalUnavailable =
    "Fast routing (non-stream): local LLM unavailable ({}), falling back to remote";
constexpr std::string_view kLocalErrorStatus =
    "Fast routing (non-stream): local LLM answered {}, falling back to remote";

struct FastOutcome {
  std::optional<net::Response> answer;
  // The local server answered with an error status that sends the request
  // straight to the remote path (no second local attempt).
  bool error_status = false;
};

// The fast-routed local call either produced the answer or leaves the
// request to the later stages.
boost::asio::awaitable<FastOutcome> try_fast_local(const AppStatePtr& state, types::ChatCompletionRequest& request,
                                                   RouteDecision& decision,
                                                   const std::optional<std::string>& profile_name,
                                                   RequestTrace& trace) {
  auto local = local_request(request, std::move(decision.cut), state->config.llm.model);
  auto answer = co_await local_llm_passthrough(state, local, profile_name, trace);
  if (!answer) {
    trace.fallback(metrics::kFallbackFastRouteLocalFailure);
    log::warn_with(trace.log_fields(), log::kServer, kLocalUnavailable, answer.error().message());
    co_return FastOutcome{};
  }
  if (state->config.routing.fallback_on_local_error && is_local_error_status(answer->status)) {
    log::warn_with(trace.log_fields(), log::kServer, kLocalErrorStatus, net::status_text(answer->status));
    trace.fallback(metrics::kFallbackLocalError);
    co_return FastOutcome{std::nullopt, true};
  }
  co_return FastOutcome{std::move(*answer)};
}

}  // namespace

RouteDecision decide_for(const AppState& state, types::ChatCompletionRequest& request,
                         const std::optional<std::string>& profile, bool skip_classification,
                         const net::Headers& headers, bool streamed, RequestTrace& trace) {
  RouteContext context;
  context.profile = profile;
  context.skip_classification = skip_classification;
  context.header = [&headers](std::string_view name) { return net::find_header(headers, name); };
  auto decision = decide_route(request, context, state.config);
  trace.set_route_decision(route_header_value(decision.local(), decision.reason()));
  log_fast_routing(decision, request, streamed, state.config, trace.log_fields());
  if (decision.model != request.model) {
    request.model = decision.model;
    trace.set_model(request.model);
  }
  return decision;
}

bool is_local_error_status(unsigned status) {
  if (status >= 500 && status <= 599) return true;
  return status >= 400 && status <= 499 && status != 401 && status != 403 && status != 429;
}

types::ChatCompletionRequest local_request(types::ChatCompletionRequest& request,
                                           std::vector<types::ChatMessage> messages,
                                           const std::string& model) {
  auto conversation = std::exchange(request.messages, {});
  types::ChatCompletionRequest local = request;
  request.messages = std::move(conversation);
  local.messages = std::move(messages);
  local.model = model;
  return local;
}

boost::asio::awaitable<Expected<net::Response, Error>> route_non_stream(
    AppStatePtr state, types::ChatCompletionRequest& request, const std::optional<std::string>& authorization,
    const std::optional<std::string>& profile_name, RouteDecision& decision, RequestTrace& trace,
    const RemoteLeg& remote_leg) {
  bool local_error = false;
  if (decision.action == RouteAction::FastLocal) {
    auto outcome = co_await try_fast_local(state, request, decision, profile_name, trace);
    if (outcome.answer) co_return std::move(*outcome.answer);
    local_error = outcome.error_status;
  }
  if (!local_error && request.model == state->config.llm.model) {
    co_return co_await local_llm_passthrough(state, request, profile_name, trace);
  }
  if (remote_leg) co_return co_await remote_leg();
  co_return co_await non_stream_chat_completions(state, request, authorization, trace);
}

}  // namespace qf
