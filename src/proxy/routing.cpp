#include "proxy/routing.hpp"

#include <utility>

#include "log/logging.hpp"
#include "proxy/local_budget.hpp"
#include "proxy/local_passthrough.hpp"
#include "proxy/remote_forward.hpp"

namespace qf {
namespace {

// Fast routing either produced the answer or leaves the request to the later stages.
boost::asio::awaitable<std::optional<net::Response>> try_fast_local(const AppStatePtr& state,
                                                                    types::ChatCompletionRequest& request,
                                                                    const std::optional<std::string>& profile_name,
                                                                    RequestTrace& trace) {
  const auto& config = state->config;
  const auto classification = FastClassifier::classify_fast(request.messages);
  if (!fast_local_applies(config, request.model, classification)) co_return std::nullopt;

  const auto intent = intent_name(classification.intent);
  auto kept = truncate_for_local(request.messages, local_budget(config));
  if (kept.empty()) {
    log::info_with(trace.log_fields(), log::kServer,
                   "Fast routing (non-stream): intent={} conf={:.2f} \u2014 all {} messages exceed "
                   "local budget, falling back",
                   intent, classification.confidence, request.messages.size());
    co_return std::nullopt;
  }
  const auto kept_count = kept.size();
  auto local = local_request(request, std::move(kept), config.llm.model);
  log::info_with(trace.log_fields(), log::kServer,
                 "Fast routing (non-stream): intent={} conf={:.2f} model={} \u2192 local LLM, messages {}/{}", intent,
                 classification.confidence, local.model, kept_count, request.messages.size());
  auto answer = co_await local_llm_passthrough(state, local, profile_name, trace);
  if (answer) co_return std::move(*answer);
  trace.fallback(metrics::kFallbackFastRouteLocalFailure);
  log::warn_with(trace.log_fields(), log::kServer,
                 "Fast routing (non-stream): local LLM unavailable ({}), falling back to remote",
                 answer.error().message());
  co_return std::nullopt;
}

}  // namespace

bool fast_local_applies(const Config& config, std::string_view model,
                        const IntentClassification& classification) {
  const auto& routing = config.routing;
  if (is_known_local_model(model, config)) return false;
  if (routing.fast_local_intents.empty()) return false;
  const auto name = intent_name(classification.intent);
  bool listed = false;
  for (const auto& entry : routing.fast_local_intents) {
    if (net::iequals(entry, name)) {
      listed = true;
      break;
    }
  }
  // A confidence that is not a number fails this comparison.
  return listed && classification.confidence >= routing.confidence_threshold;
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
    const std::optional<std::string>& profile_name, bool skip_classification, RequestTrace& trace,
    const RemoteLeg& remote_leg) {
  if (!skip_classification) {
    if (auto answer = co_await try_fast_local(state, request, profile_name, trace)) {
      co_return std::move(*answer);
    }
  }
  if (request.model == state->config.llm.model) {
    co_return co_await local_llm_passthrough(state, request, profile_name, trace);
  }
  if (remote_leg) co_return co_await remote_leg();
  co_return co_await non_stream_chat_completions(state, request, authorization, trace);
}

}  // namespace qf
