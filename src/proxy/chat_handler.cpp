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

// A chat request past its checks, with what its route needs.
struct ChatIntake {
  types::ChatCompletionRequest request;
  std::optional<std::string> profile;
  std::optional<std::string> authorization;
  RouteDecision decision;
  CacheStep cache;
  bool bypass = false;
  bool streamed = false;
};

// The checks and the routing decision, in a plain function: the handler's
// coroutine frame lives until the answer's head (seconds for a slow stream,
// thousands at once), and g++ keeps every local and temporary of a
// coroutine in its frame.
Expected<ChatIntake, net::Response> accept_chat(const AppState& state, net::Request& http_request,
                                                RequestTrace& trace) {
  if (auto rejection = net::reject_json_request(http_request)) return unexpected(refused(trace, std::move(*rejection)));
  auto decoded = types::decode_request(http_request.body);
  if (!decoded) return unexpected(refused(trace, decode_rejection(decoded.error())));
  ChatIntake intake;
  intake.cache = CacheStep::begin(state, http_request.headers, http_request.body, cache::AnswerForm::Chat);
  // The decoded request owns its text: the raw body need not wait with it
  // for an upstream (large conversations, many at once).
  std::string().swap(http_request.body);
  intake.request = std::move(*decoded);
  auto& request = intake.request;
  trace.set_model(request.model);

  auto auth = check_chat_auth(http_request.headers, state.config, request.model);
  if (!auth) return unexpected(refused(trace, auth.error()));
  state.requests_processed->increment();
  trace.set_profile(auth->profile_name);

  intake.bypass = bypass_requested(http_request.headers);
  log_request_line(trace, request, intake.bypass);
  intake.authorization = authorization_value(http_request.headers);
  intake.streamed = request.stream.value_or(false);
  intake.profile = std::move(auth->profile_name);
  // A request that asked quillfen to stay out of its way, streamed or not.
  if (intake.bypass) intake.cache.skip(trace);
  if (intake.bypass && !intake.streamed) {
    trace.set_bypass();
  } else {
    intake.decision = decide_for(state, request, intake.profile, auth->skip_intent_classification,
                                 http_request.headers, intake.streamed, trace);
    intake.cache.route(state, intake.profile, intake.decision, client_key(intake.authorization), trace);
  }
  return intake;
}

// The route's call for an accepted request, made here and awaited once by
// the handler: each await in a coroutine keeps room for its result (and its
// arguments' temporaries) in the frame for as long as the frame lives.
awaitable<Expected<net::Response, Error>> route_call(AppStatePtr state, ChatIntake& chat, RequestTrace& trace) {
  if (chat.bypass && !chat.streamed) return upstream_passthrough(state, chat.request, chat.authorization, trace);
  if (chat.streamed) {
    return stream_chat_completions(std::move(state), std::move(chat.request), chat.authorization,
                                   std::move(chat.decision), trace);
  }
  // The call is awaited after this function returns: nothing it refers to
  // may be a temporary of this function (its default remote leg would be).
  static const RemoteLeg no_remote_leg;
  return route_non_stream(std::move(state), chat.request, chat.authorization, chat.profile, chat.decision, trace,
                          no_remote_leg);
}

}  // namespace

awaitable<net::Response> chat_completions_handler(AppStatePtr state, net::Request& http_request) {
  RequestTrace trace = RequestTrace::start(*state, http_request.headers);
  auto intake = accept_chat(*state, http_request, trace);
  if (!intake) co_return std::move(intake.error());
  auto& chat = *intake;
  if (chat.cache.looks_up()) {
    if (auto hit = co_await chat.cache.serve_hit(*state, chat.streamed, chat.decision, trace)) {
      co_return std::move(*hit);
    }
  }
  // A request that bypasses routing has no decision to keep in step.
  co_await shrink_chat_images(*state, chat.request, chat.bypass && !chat.streamed ? nullptr : &chat.decision);
  auto result = co_await route_call(state, chat, trace);
  co_return chat.cache.finish(answer_of(std::move(result), trace), co_await boost::asio::this_coro::executor);
}

}  // namespace qf
