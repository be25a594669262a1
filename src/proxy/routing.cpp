/*
 * Finds an answer for a non-streamed chat request by trying stages in order: the fast local route,
 * the explicit local model, the supplied remote leg, then the plain remote call. A failure of the
 * fast local stage lets the request move on; what a later stage returns, error included, is final.
 * The request is borrowed by reference, so the first stage works on a shortened copy and leaves
 * the conversation whole for the stages after it.
 */
#include "proxy/routing.hpp"

#include <utility>

#include "log/logging.hpp"
#include "routing/route_decision.hpp"
#include "proxy/local_passthrough.hpp"
#include "proxy/remote_forward.hpp"

namespace qf {
namespace {

// The fast-routed local call either produced the answer or leaves the
// request to the later stages.
boost::asio::awaitable<std::optional<net::Response>> try_fast_local(const AppStatePtr& state,
                                                                    types::ChatCompletionRequest& request,
                                                                    RouteDecision& decision,
                                                                    const std::optional<std::string>& profile_name,
                                                                    RequestTrace& trace) {
  // Moves the cut out of `decision`, so its messages cannot be used after this point.
  auto local = local_request(request, std::move(decision.cut), state->config.llm.model);
  auto answer = co_await local_llm_passthrough(state, local, profile_name, trace);
  if (answer) co_return std::move(*answer);
  trace.fallback(metrics::kFallbackFastRouteLocalFailure);
  log::warn_with(trace.log_fields(), log::kServer,
                 "Fast routing (non-stream): local LLM unavailable ({}), falling back to remote",
                 answer.error().message());
  co_return std::nullopt;
}

}  // namespace

types::ChatCompletionRequest local_request(types::ChatCompletionRequest& request,
                                           std::vector<types::ChatMessage> messages,
                                           const std::string& model) {
  // Emptying the messages first keeps the struct copy cheap: with 40 messages and a cut of 2, the
  // copy holds just the 2 and `request` gets its 40 back.
  auto conversation = std::exchange(request.messages, {});
  types::ChatCompletionRequest local = request;
  request.messages = std::move(conversation);
  local.messages = std::move(messages);
  local.model = model;
  return local;
}

boost::asio::awaitable<Expected<net::Response, Error>> route_non_stream(
    AppStatePtr state, types::ChatCompletionRequest& request, const std::optional<std::string>& authorization,
    const std::optional<std::string>& profile_name, bool skip_classification, RequestTrace& trace,
    const RemoteLeg& remote_leg) {
  auto decision = decide_route(request, skip_classification, state->config);
  // Logged before the fast local attempt, which moves the cut out of the decision.
  log_fast_routing(decision, request.messages.size(), false, state->config, trace.log_fields());
  if (decision.action == RouteAction::FastLocal) {
    if (auto answer = co_await try_fast_local(state, request, decision, profile_name, trace)) {
      co_return std::move(*answer);
    }
  }
  // Also reached after a failed fast local call: a request naming the local model then goes to the
  // local server again, this time with its full conversation.
  if (request.model == state->config.llm.model) {
    co_return co_await local_llm_passthrough(state, request, profile_name, trace);
  }
  if (remote_leg) co_return co_await remote_leg();
  co_return co_await non_stream_chat_completions(state, request, authorization, trace);
}

}  // namespace qf
