/*
 * Builds the upstream request for a Messages call and hands it to pass_through, along with
 * callbacks that build the requests for other models. A remote request takes one of two forms: the
 * client's body with Anthropic headers, or the chat translation. Token counting gets the native
 * form only, with no callbacks, no streaming and counted left false.
 */
#include "proxy/messages_native.hpp"

#include <fmt/format.h>

#include "proxy/messages_errors.hpp"
#include "proxy/outgoing.hpp"
#include "proxy/pass_through.hpp"
#include "proxy/remote_attempts.hpp"
#include "types/json_write.hpp"

namespace qf {
namespace {

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kApiKeyHeader = "x-api-key";
constexpr std::string_view kVersionHeader = "anthropic-version";
constexpr std::string_view kDefaultVersion = "2023-06-01";

client::Request native_request(const UpstreamSelection& selection, const NativeMessages& native,
                               std::string_view suffix) {
  client::Request request;
  request.method = "POST";
  request.url = fmt::format("{}{}", selection.url, suffix);
  request.headers.push_back({"content-type", std::string(kJson)});
  // With neither key, no x-api-key header is added at this point.
  if (selection.api_key) {
    request.headers.push_back({std::string(kApiKeyHeader), *selection.api_key});
  } else if (native.client_key) {
    request.headers.push_back({std::string(kApiKeyHeader), *native.client_key});
  }
  // The client's own version header comes in with the headers appended below, so the default is
  // added only when there is none.
  if (net::find_header(native.client_headers, kVersionHeader) == nullptr) {
    request.headers.push_back({std::string(kVersionHeader), std::string(kDefaultVersion)});
  }
  append_client_headers(native.client_headers, selection, request.headers);
  request.body = native.body;
  return request;
}

// The request for `model` at an upstream of either protocol: the client's
// body natively, or the translation as a chat completion.
client::Request request_at(const UpstreamSelection& selection, const NativeMessages& native,
                           const std::string& model, std::string_view suffix) {
  // Without a translation the native form is used whatever the upstream speaks.
  if (selection.api == UpstreamApi::Anthropic || native.chat == nullptr) {
    auto request = native_request(selection, native, suffix);
    // native_request has put in the body as it stands; here it is replaced by one for the model
    // being tried.
    request.body = types::body_for_model(native.body, model);
    return request;
  }
  return remote_chat_request(selection, native.authorization, encode_for_model(*native.chat, model));
}

}  // namespace

boost::asio::awaitable<Expected<net::Response, Error>> forward_natively(AppStatePtr state,
                                                                        const UpstreamSelection& selection,
                                                                        const NativeMessages& native,
                                                                        std::string_view suffix,
                                                                        RequestTrace* trace) {
  PassThrough exchange;
  // With the /messages suffix, an upstream of another protocol and chat set, the translation is
  // sent; if chat is null or the suffix is the token count's, the request is native.
  const bool translated = suffix == kMessagesSuffix && selection.api != UpstreamApi::Anthropic && native.chat;
  exchange.request = translated ? remote_chat_request(selection, native.authorization,
                                                      encode_for_model(*native.chat, native.chat->model))
                                : native_request(selection, native, suffix);
  exchange.model = native.model;
  exchange.profile = native.profile;
  exchange.stream = native.stream && suffix == kMessagesSuffix;
  exchange.counted = suffix == kMessagesSuffix;
  exchange.error_answer = messages_error_of_answer;
  exchange.trace = trace;
  if (suffix == kMessagesSuffix) {
    exchange.client_key = native.client_key;
    exchange.api = selection.api;
    // native is held by reference, so the caller must keep it alive until this coroutine finishes;
    // awaiting pass_through at the end keeps this frame alive as well.
    exchange.request_for = [&native, suffix](const UpstreamSelection& upstream, const std::string& model) {
      return request_at(upstream, native, model, suffix);
    };
    // The local model answers in chat form, so it can take over only when there is both a
    // translation to send and a way to turn the answer back.
    if (native.chat != nullptr && native.from_chat) {
      exchange.from_chat = native.from_chat;
      // The config reference is bound now, while state is still valid; the pointer is moved away
      // in the last statement.
      exchange.local_request_for = [&native, &config = state->config](const std::string& model) {
        return local_chat_request(config, encode_local_for_model(*native.chat, model));
      };
    }
  }
  co_return co_await pass_through(std::move(state), std::move(exchange));
}

}  // namespace qf
