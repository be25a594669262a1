// The dialect routing's native remote step: a dialect whose protocol some
// upstreams speak (the Messages API) is routed with the chat translation,
// and its body goes as it came wherever the remote step reaches such an
// upstream. Every answer is handed back in the dialect's protocol.

#include <boost/asio/this_coro.hpp>

#include <optional>
#include <utility>

#include "proxy/credentials.hpp"
#include "proxy/cache_hook.hpp"
#include "proxy/dialect_routing.hpp"
#include "proxy/image_hook.hpp"
#include "proxy/native_remote.hpp"
#include "proxy/remote_attempts.hpp"
#include "proxy/remote_leg.hpp"
#include "proxy/routing.hpp"
#include "proxy/stream_route.hpp"
#include "routing/local_budget.hpp"
#include "types/json_write.hpp"

namespace qf {
namespace {

// `native` sent for `model` on behalf of `caller`.
NativeForward forward_of(const dialect::Caller& caller, std::string_view model, const dialect::NativeRemote& native) {
  NativeForward forward;
  forward.native = &native;
  forward.model = modified_model_name(model);
  forward.client_key = client_key(caller.authorization);
  forward.profile = caller.profile;
  return forward;
}

}  // namespace

bool DialectRouting::speaks(const dialect::Caller& caller, std::string_view model, std::string_view api) const {
  const auto selection =
      state_->config.resolve_upstream(modified_model_name(model), client_key(caller.authorization));
  return selection.api == upstream_api_named(api);
}

boost::asio::awaitable<net::Response> DialectRouting::route_native(const dialect::Caller& caller,
                                                                   types::ChatCompletionRequest request,
                                                                   dialect::NativeRemote native) {
  const auto& config = state_->config;
  const bool streamed = request.stream.value_or(false);
  const std::string asked = request.model;
  auto cache = CacheStep::begin(*state_, headers_, native.body, cache::AnswerForm::Messages);
  auto decision = decide_for(*state_, request, caller.profile, caller.skip_intent_classification, headers_, streamed,
                             trace());
  auto forward = forward_of(caller, asked, native);
  cache.route(*state_, caller.profile, decision, forward.client_key, trace());
  if (cache.looks_up()) {
    if (auto hit = co_await cache.serve_hit(*state_, streamed, decision, trace())) co_return std::move(*hit);
  }
  forward.stream = streamed;
  auto selection = config.resolve_upstream(forward.model, forward.client_key);
  if (request.model != asked) {
    // A rule chose another model: its upstream, and the native body names it.
    forward.model = modified_model_name(request.model);
    selection = config.resolve_upstream(forward.model, forward.client_key);
    native.body = types::body_for_model(native.body, request.model);
  }
  co_await shrink_native_images(*state_, native.body, native.images, request, decision);
  const auto api = upstream_api_named(native.api);
  // The remote step goes to an upstream speaking the dialect as the body
  // came, and to fallbacks speaking chat completions translated, their
  // answers translated back; the local server (fast routing, fallbacks'
  // origin) still gets the translation.
  bool native_used = false;
  RemoteLeg remote_leg;
  // The routing below may take the request apart: the leg keeps its own copy
  // when it may need the translation.
  std::optional<types::ChatCompletionRequest> leg_chat;
  const bool speaks_natively = selection.api == api;
  if (speaks_natively || falls_back_to(config, forward.model, forward.client_key, api)) {
    if (!speaks_natively || has_fallbacks(*state_, forward.model)) forward.chat = &leg_chat.emplace(request);
    forward.authorization = caller.authorization;
    remote_leg = [this, &native_used, &selection, &forward] {
      native_used = true;
      return send_native(state_, selection, forward, &trace());
    };
  }
  Expected<net::Response, Error> result{net::Response{}};
  if (streamed) {
    result = co_await stream_chat_completions(state_, std::move(request), caller.authorization, std::move(decision),
                                              trace(), remote_leg);
  } else {
    result = co_await route_non_stream(state_, request, caller.authorization, caller.profile, decision, trace(),
                                       remote_leg);
  }
  trace().record(result);
  net::Response answer;
  if (!result) {
    answer = native.failure_answer(result.error());
  } else if (native_used) {
    answer = std::move(*result);
  } else {
    answer = co_await native.from_chat(std::move(*result), {});
  }
  co_return cache.finish(trace().with_route_header(std::move(answer)), co_await boost::asio::this_coro::executor);
}

boost::asio::awaitable<Expected<net::Response, Error>> DialectRouting::forward_native(const dialect::Caller& caller,
                                                                                      std::string_view model,
                                                                                      dialect::NativeRemote native) {
  auto forward = forward_of(caller, model, native);
  forward.counted = false;
  const auto selection = state_->config.resolve_upstream(forward.model, forward.client_key);
  co_return co_await send_native(state_, selection, forward);
}

}  // namespace qf
