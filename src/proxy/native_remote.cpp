/*
 * Turns a dialect's request into a pass-through exchange, choosing between the client's native
 * body and its chat translation by the protocol of the upstream that will receive it. The first
 * request is prepared right away, while callbacks build the ones for fallback models when they are
 * needed. Requests that are not counted get no callbacks and stay native.
 */
#include "proxy/native_remote.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "proxy/outgoing.hpp"
#include "proxy/pass_through.hpp"
#include "proxy/remote_attempts.hpp"
#include "types/json_write.hpp"

namespace qf {
namespace {

constexpr std::string_view kJson = "application/json";

// Carries one key at most: the selection's own key wins, and the client's is used only when the
// selection has none. Both go under the header name the dialect gives.
client::Request native_request(const UpstreamSelection& selection, const NativeForward& forward) {
  const auto& native = *forward.native;
  client::Request request;
  request.method = "POST";
  request.url = fmt::format("{}{}", selection.url, native.path);
  request.headers.push_back({"content-type", std::string(kJson)});
  if (selection.api_key) {
    request.headers.push_back({std::string(native.key_header), *selection.api_key});
  } else if (forward.client_key) {
    request.headers.push_back({std::string(native.key_header), *forward.client_key});
  }
  // Defaults are checked against the client's headers, so a value the client chose is not sent
  // beside the default.
  for (const auto& header : native.default_headers) {
    if (net::find_header(native.client_headers, header.name) == nullptr) request.headers.push_back(header);
  }
  append_client_headers(native.client_headers, selection, request.headers);
  request.body = native.body;
  return request;
}

// The request for `model` at an upstream of either protocol: the client's
// body natively, or the translation as a chat completion.
client::Request request_at(const UpstreamSelection& selection, const NativeForward& forward,
                           const std::string& model) {
  // Without a translation the native form is the only one available, so it is used whatever
  // protocol the upstream speaks.
  if (selection.api == upstream_api_named(forward.native->api) || forward.chat == nullptr) {
    auto request = native_request(selection, forward);
    // Replaces the body copied by native_request, which still names the model the client asked
    // for.
    request.body = types::body_for_model(forward.native->body, model);
    return request;
  }
  return remote_chat_request(selection, forward.authorization, encode_for_model(*forward.chat, model));
}

}  // namespace

// Any value other than the Anthropic one, an empty or unknown one included, gives OpenAi.
UpstreamApi upstream_api_named(std::string_view api) {
  return api == kUpstreamApiAnthropic ? UpstreamApi::Anthropic : UpstreamApi::OpenAi;
}

// The local model is skipped before resolve_upstream is called, since it is not reached through an
// upstream. With fallbacks of the local model and b, only b's protocol decides the result; a model
// without fallbacks gives false.
bool falls_back_to(const Config& config, const std::string& model, const std::optional<std::string>& key,
                   UpstreamApi api) {
  const auto* fallbacks = config.fallbacks_of(model);
  if (fallbacks == nullptr) return false;
  return std::any_of(fallbacks->begin(), fallbacks->end(), [&](const std::string& fallback) {
    return fallback != config.llm.model && config.resolve_upstream(fallback, key).api == api;
  });
}

boost::asio::awaitable<Expected<net::Response, Error>> send_native(AppStatePtr state,
                                                                   const UpstreamSelection& selection,
                                                                   const NativeForward& forward,
                                                                   RequestTrace* trace) {
  const auto& native = *forward.native;
  PassThrough exchange;
  // A token-counting request is never translated, even when chat is set.
  const bool translated =
      forward.counted && selection.api != upstream_api_named(native.api) && forward.chat != nullptr;
  exchange.request = translated ? remote_chat_request(selection, forward.authorization,
                                                      encode_for_model(*forward.chat, forward.chat->model))
                                : native_request(selection, forward);
  exchange.model = forward.model;
  exchange.profile = forward.profile;
  // An uncounted request is treated as a whole exchange even if the client asked for a stream.
  exchange.stream = forward.stream && forward.counted;
  exchange.counted = forward.counted;
  exchange.error_answer = native.error_answer;
  exchange.trace = trace;
  // Leaving request_for empty for uncounted requests is what keeps pass_through from trying
  // fallbacks.
  if (forward.counted) {
    exchange.client_key = forward.client_key;
    exchange.api = selection.api;
    // forward is captured by reference, so it and the objects it points to must live until this
    // coroutine has finished.
    exchange.request_for = [&forward](const UpstreamSelection& upstream, const std::string& model) {
      return request_at(upstream, forward, model);
    };
    if (forward.chat != nullptr && native.from_chat) {
      exchange.from_chat = native.from_chat;
      // config is bound to the object inside the application state, not to the local pointer,
      // which is moved from below.
      exchange.local_request_for = [&forward, &config = state->config](const std::string& model) {
        return local_chat_request(config, encode_local_for_model(*forward.chat, model));
      };
    }
  }
  co_return co_await pass_through(std::move(state), std::move(exchange));
}

}  // namespace qf
