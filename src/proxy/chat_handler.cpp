// The chat completions endpoint: body checks, authentication, counting, the
// request line and the dispatch to one of the three paths.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <string>
#include <vector>

#include "log/logging.hpp"
#include "proxy/auth.hpp"
#include "proxy/cache_hook.hpp"
#include "proxy/credentials.hpp"
#include "proxy/handlers.hpp"
#include "proxy/image_hook.hpp"
#include "http/json_body.hpp"
#include "proxy/outgoing.hpp"
#include "proxy/refusal.hpp"
#include "proxy/remote_forward.hpp"
#include "proxy/request_trace.hpp"
#include "proxy/routing.hpp"
#include "proxy/stream_route.hpp"
#include "types/chat.hpp"

namespace qf {
namespace {

constexpr std::string_view kBypassHeader = "x-quillfen-bypass";
constexpr std::string_view kBypassOn = "true";
constexpr std::string_view kRequestLine = "Chat completion request: model={}, messages={}, stream={}, bypass={}";
constexpr std::string_view kModelField = "model";
constexpr std::string_view kMessagesField = "messages";
constexpr std::string_view kStreamField = "stream";
constexpr std::string_view kBypassField = "bypass";
constexpr std::string_view kTrue = "true";
constexpr std::string_view kFalse = "false";

// Only the four letters of "true", in any case; anything else leaves bypass off.
bool bypass_requested(const net::Headers& headers) {
  const auto* value = net::find_header(headers, kBypassHeader);
  return value != nullptr && net::is_visible_ascii(*value) && net::iequals(*value, kBypassOn);
}

net::Response decode_rejection(const types::DecodeError& error) {
  if (error.kind == types::DecodeError::Kind::Syntax) {
    return net::plain_rejection(400, std::string(net::kJsonSyntaxRejection) + error.display());
  }
  return net::plain_rejection(422, std::string(net::kJsonDataRejection) + error.display());
}

// A plain-text rejection's body is its error text.
net::Response refused(RequestTrace& trace, net::Response rejection) {
  log_refusal(trace.log_fields(), kChatRoute, rejection.status, rejection.body);
  return trace.rejected(std::move(rejection));
}

net::Response refused(RequestTrace& trace, const Error& error) {
  auto response = error_response(error);
  log_refusal(trace.log_fields(), kChatRoute, response.status, error.message());
  return trace.rejected(std::move(response));
}

// Every routed answer says where it came from and why.
net::Response answer_of(Expected<net::Response, Error> result, RequestTrace& trace) {
  if (!result) return trace.with_route_header(trace.failed(result.error(), error_response(result.error())));
  return trace.with_route_header(trace.answered(std::move(*result)));
}

// The request line's values as their own keys (JSON lines), the request id
// shown in both layouts.
void log_request_line(const RequestTrace& trace, const types::ChatCompletionRequest& request, bool bypass) {
  if (!log::enabled(log::Level::Info, log::kServer)) return;
  const auto messages = std::to_string(request.messages.size());
  const bool streamed = request.stream.value_or(false);
  std::vector<log::Field> fields{{kModelField, request.model, false, true},
                                 {kMessagesField, messages, true, true},
                                 {kStreamField, streamed ? kTrue : kFalse, true, true},
                                 {kBypassField, bypass ? kTrue : kFalse, true, true}};
  for (const auto& field : trace.log_fields()) fields.push_back(field);
  log::info_with(fields, log::kServer, kRequestLine, request.model, request.messages.size(), streamed, bypass);
}

}  // namespace

awaitable<net::Response> chat_completions_handler(AppStatePtr state, net::Request& http_request) {
  RequestTrace trace = RequestTrace::start(*state, http_request.headers);
  if (auto rejection = net::reject_json_request(http_request)) co_return refused(trace, std::move(*rejection));
  auto decoded = types::decode_request(http_request.body);
  if (!decoded) co_return refused(trace, decode_rejection(decoded.error()));
  auto cache = CacheStep::begin(*state, http_request.headers, http_request.body, cache::AnswerForm::Chat);
  // The decoded request owns its text: the raw body need not wait with it
  // for an upstream (large conversations, many at once).
  std::string().swap(http_request.body);
  auto& request = *decoded;
  trace.set_model(request.model);

  auto auth = check_chat_auth(http_request.headers, state->config, request.model);
  if (!auth) co_return refused(trace, auth.error());
  state->requests_processed->increment();
  trace.set_profile(auth->profile_name);

  const bool bypass = bypass_requested(http_request.headers);
  log_request_line(trace, request, bypass);

  // The three paths are awaited here rather than through a helper
  // coroutine: each nested coroutine is one more frame held while the
  // upstream answers.
  auto authorization = authorization_value(http_request.headers);
  const bool streamed = request.stream.value_or(false);
  // A request that asked quillfen to stay out of its way, streamed or not.
  if (bypass) cache.skip(trace);
  if (bypass && !streamed) {
    trace.set_bypass();
    co_await shrink_chat_images(*state, request, nullptr);
    co_return cache.finish(answer_of(co_await upstream_passthrough(state, request, authorization, trace), trace),
                           co_await boost::asio::this_coro::executor);
  }
  auto decision = decide_for(*state, request, auth->profile_name, auth->skip_intent_classification,
                             http_request.headers, streamed, trace);
  cache.route(*state, auth->profile_name, decision, client_key(authorization), trace);
  if (cache.looks_up()) {
    if (auto hit = co_await cache.serve_hit(*state, streamed, decision, trace)) co_return std::move(*hit);
  }
  co_await shrink_chat_images(*state, request, &decision);
  if (streamed) {
    co_return cache.finish(answer_of(co_await stream_chat_completions(state, std::move(request),
                                                                      std::move(authorization), std::move(decision),
                                                                      trace),
                                     trace),
                           co_await boost::asio::this_coro::executor);
  }
  co_return cache.finish(
      answer_of(co_await route_non_stream(state, request, authorization, auth->profile_name, decision, trace), trace),
      co_await boost::asio::this_coro::executor);
}

}  // namespace qf
