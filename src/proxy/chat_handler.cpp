// The chat completions endpoint: body checks, authentication, counting, the
// request line and the dispatch to one of the three paths.
#include <boost/asio/awaitable.hpp>

#include <string>

#include "log/logging.hpp"
#include "proxy/auth.hpp"
#include "proxy/handlers.hpp"
#include "http/json_body.hpp"
#include "proxy/outgoing.hpp"
#include "proxy/remote_forward.hpp"
#include "proxy/routing.hpp"
#include "proxy/stream_route.hpp"
#include "types/chat.hpp"

namespace qf {
namespace {

constexpr std::string_view kBypassHeader = "x-quillfen-bypass";
constexpr std::string_view kBypassOn = "true";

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

net::Response answer_of(Expected<net::Response, Error> result) {
  if (!result) return error_response(result.error());
  return std::move(*result);
}

}  // namespace

awaitable<net::Response> chat_completions_handler(AppStatePtr state, net::Request& http_request) {
  if (auto rejection = net::reject_json_request(http_request)) co_return std::move(*rejection);
  auto decoded = types::decode_request(http_request.body);
  if (!decoded) co_return decode_rejection(decoded.error());
  // The decoded request owns its text: the raw body need not wait with it
  // for an upstream (large conversations, many at once).
  std::string().swap(http_request.body);
  auto& request = *decoded;

  auto auth = check_chat_auth(http_request.headers, state->config, request.model);
  if (!auth) co_return error_response(auth.error());
  state->requests_processed->increment();

  const bool bypass = bypass_requested(http_request.headers);
  log::info(log::kServer, "Chat completion request: model={}, messages={}, stream={}, bypass={}",
            request.model, request.messages.size(), request.stream.value_or(false), bypass);

  // The three paths are awaited here rather than through a helper
  // coroutine: each nested coroutine is one more frame held while the
  // upstream answers.
  auto authorization = authorization_value(http_request.headers);
  const bool streamed = request.stream.value_or(false);
  if (bypass && !streamed) co_return answer_of(co_await upstream_passthrough(state, request, authorization));
  if (streamed) {
    co_return answer_of(co_await stream_chat_completions(state, std::move(request), std::move(authorization),
                                                         auth->skip_intent_classification));
  }
  co_return answer_of(co_await route_non_stream(state, request, authorization, auth->profile_name,
                                                auth->skip_intent_classification));
}

}  // namespace qf
