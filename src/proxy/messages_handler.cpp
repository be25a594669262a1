// The Anthropic Messages endpoints: /v1/messages goes through the chat
// route's routing with a translated request (or natively to an Anthropic
// upstream) and its answer is translated back; count_tokens is forwarded to
// an Anthropic upstream or estimated.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <string>

#include "http/forwarded_headers.hpp"
#include "http/json_body.hpp"
#include "log/logging.hpp"
#include "proxy/auth.hpp"
#include "proxy/cache_hook.hpp"
#include "proxy/credentials.hpp"
#include "proxy/handlers.hpp"
#include "proxy/image_hook.hpp"
#include "routing/local_budget.hpp"
#include "proxy/messages_errors.hpp"
#include "proxy/messages_native.hpp"
#include "proxy/messages_stream.hpp"
#include "proxy/messages_translate.hpp"
#include "proxy/outgoing.hpp"
#include "proxy/refusal.hpp"
#include "proxy/remote_attempts.hpp"
#include "proxy/routing.hpp"
#include "proxy/stream_route.hpp"
#include "types/json_parse.hpp"
#include "types/json_write.hpp"
#include "types/messages.hpp"

namespace qf {
namespace {

constexpr std::string_view kApiKeyHeader = "x-api-key";
constexpr std::string_view kCountTokensRoute = "/v1/messages/count_tokens";
constexpr std::string_view kBearer = "Bearer ";
constexpr std::string_view kAuthorization = "authorization";
constexpr std::string_view kInvalidJson = "The request body is not valid JSON: ";
constexpr std::string_view kNotChatAnswer = "The upstream answer was not a chat completion";
constexpr std::string_view kRequestLine = "Messages request: model={}, messages={}, stream={}, native={}";
constexpr std::string_view kCountLine = "Messages token count: model={}, native={}";
// What is read of an error stream that never started, to quote it.
constexpr std::size_t kMaxErrorStreamBytes = 64 * 1024;

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

// The client's key from "authorization", else from "x-api-key" (the
// Anthropic clients' header) as a bearer value, so the chat route's checks
// and forwarding see one form.
std::optional<std::string> messages_authorization(const net::Headers& headers) {
  if (auto value = authorization_value(headers)) return value;
  const auto* key = net::find_header(headers, kApiKeyHeader);
  if (key == nullptr || key->empty() || !net::is_visible_ascii(*key)) return std::nullopt;
  return std::string(kBearer) + *key;
}

net::Headers auth_headers(const std::optional<std::string>& authorization) {
  if (!authorization) return {};
  return {{std::string(kAuthorization), *authorization}};
}

std::string decode_message(const types::DecodeError& error) {
  if (error.kind == types::DecodeError::Kind::Syntax) return std::string(kInvalidJson) + error.display();
  if (error.path.empty()) return error.message;
  return error.path + ": " + error.message;
}

// A refusal in the Anthropic shape, logged once.
net::Response refused(std::string_view route, log::Fields fields, unsigned status, const std::string& text) {
  log_refusal(fields, route, status, text);
  return messages_error(status, text);
}

net::Response refused(std::string_view route, log::Fields fields, const Error& error) {
  auto response = messages_error_of(error);
  log_refusal(fields, route, response.status, error.message());
  return response;
}

struct Intake {
  std::optional<std::string> authorization;
  AuthAccepted auth;
  UpstreamSelection selection;
  NativeMessages native;
};

// Authentication and the remote selection shared by both endpoints.
Expected<Intake, Error> accept(const AppState& state, net::Request& http_request, const std::string& model) {
  Intake intake;
  intake.authorization = messages_authorization(http_request.headers);
  auto auth = check_chat_auth(auth_headers(intake.authorization), state.config, model);
  if (!auth) return unexpected(std::move(auth).error());
  intake.auth = std::move(*auth);
  auto& native = intake.native;
  native.model = modified_model_name(model);
  native.client_key = client_key(intake.authorization);
  native.profile = intake.auth.profile_name;
  native.client_headers = net::end_to_end_headers(http_request.headers);
  intake.selection = state.config.resolve_upstream(native.model, native.client_key);
  return intake;
}

// The body of an error stream that never started, bounded.
boost::asio::awaitable<std::string> read_stream(net::BodyStream& stream) {
  std::string body;
  for (;;) {
    auto piece = co_await stream.next();
    if (piece.kind != net::BodyPiece::Kind::Data) break;
    body.append(piece.data);
    if (body.size() >= kMaxErrorStreamBytes) break;
  }
  co_return body;
}

boost::asio::awaitable<net::Response> streamed_answer(AppStatePtr state, Expected<net::Response, Error> result,
                                                      std::string model, std::uint64_t input_estimate) {
  if (!result) co_return messages_error_of(result.error());
  auto response = std::move(*result);
  if (response.stream && is_success(response.status)) {
    MessagesEventWriter writer(std::move(model), input_estimate);
    response.stream = std::make_unique<MessagesStream>(std::move(response.stream), std::move(writer), state->stats);
    co_return response;
  }
  // An upstream error is a JSON document, as a client expects before any event.
  if (response.stream) response.body = co_await read_stream(*response.stream);
  co_return messages_error_of_answer(response.status, response.body, response.headers);
}

net::Response plain_answer(Expected<net::Response, Error> result, std::string_view model) {
  if (!result) return messages_error_of(result.error());
  auto& response = *result;
  if (!is_success(response.status)) return messages_error_of_answer(response.status, response.body, response.headers);
  auto answer = to_messages_answer(response.body, model);
  if (!answer) return messages_error(502, kNotChatAnswer);
  auto translated = net::Response::json(response.status, types::encode_messages_answer(*answer));
  for (auto& header : response.headers) {
    if (!net::iequals(header.name, "content-type")) translated.headers.push_back(std::move(header));
  }
  return translated;
}

// The client's body naming `model` instead (a routing rule's choice).
std::string with_model(std::string_view body, const std::string& model) {
  auto parsed = types::parse_json(body);
  if (!parsed) return std::string(body);
  auto* object = std::get_if<types::JsonObject>(&parsed->v);
  if (object == nullptr) return std::string(body);
  (*object)["model"] = types::JsonValue{model};
  return types::to_json(*parsed);
}

// A fallback's chat answer (plain or streamed) in the Messages form; `model`
// names the model that answered.
boost::asio::awaitable<net::Response> answer_from_chat(AppStatePtr state, net::Response answer, std::string model,
                                                       bool stream, std::uint64_t input_estimate) {
  if (stream) co_return co_await streamed_answer(std::move(state), std::move(answer), std::move(model), input_estimate);
  co_return plain_answer(std::move(answer), model);
}

// Whether one of `model`'s fallbacks is at an Anthropic upstream, so the
// remote step must be able to send the client's body natively.
bool falls_back_to_anthropic(const Config& config, const std::string& model, const std::optional<std::string>& key) {
  const auto* fallbacks = config.fallbacks_of(model);
  if (fallbacks == nullptr) return false;
  return std::any_of(fallbacks->begin(), fallbacks->end(), [&](const std::string& fallback) {
    return fallback != config.llm.model && config.resolve_upstream(fallback, key).api == UpstreamApi::Anthropic;
  });
}

net::Response native_answer(Expected<net::Response, Error> result) {
  if (!result) return messages_error_of(result.error());
  return std::move(*result);
}

}  // namespace

awaitable<net::Response> messages_handler(AppStatePtr state, net::Request& http_request) {
  // requests_total counts Messages requests under their own route (the
  // route hooks); the trace records the rest, as for a chat request.
  RequestTrace trace = RequestTrace::start(*state, http_request.headers);
  trace.set_counted_by_route();
  const auto fields = trace.log_fields();
  if (auto rejection = net::reject_json_request(http_request)) {
    co_return trace.rejected(refused(kMessagesRoute, fields, rejection->status, rejection->body));
  }
  auto decoded = types::decode_messages_request(http_request.body);
  if (!decoded) co_return trace.rejected(refused(kMessagesRoute, fields, 400, decode_message(decoded.error())));
  auto& request = *decoded;
  trace.set_model(request.model);
  auto cache = CacheStep::begin(*state, http_request.headers, http_request.body, cache::AnswerForm::Messages);
  auto intake = accept(*state, http_request, request.model);
  if (!intake) co_return trace.rejected(refused(kMessagesRoute, fields, intake.error()));
  state->requests_processed->increment();
  trace.set_profile(intake->auth.profile_name);

  log::info_with(trace.log_fields(), log::kServer, kRequestLine, request.model, request.messages.size(), request.stream,
                 intake->selection.api == UpstreamApi::Anthropic);
  auto chat = to_chat_request(request);
  auto decision = decide_for(*state, chat, intake->auth.profile_name, intake->auth.skip_intent_classification,
                             http_request.headers, request.stream, trace);
  cache.route(*state, intake->auth.profile_name, decision, intake->native.client_key, trace);
  if (cache.looks_up()) {
    if (auto hit = co_await cache.serve_hit(*state, request.stream, decision, trace)) co_return std::move(*hit);
  }
  intake->native.body = std::move(http_request.body);
  if (chat.model != request.model) {
    // A rule chose another model: its upstream, and the native body names it.
    intake->native.model = modified_model_name(chat.model);
    intake->selection = state->config.resolve_upstream(intake->native.model, intake->native.client_key);
    intake->native.body = with_model(intake->native.body, chat.model);
  }
  co_await shrink_messages_images(*state, intake->native.body, chat, decision);
  const bool native = intake->selection.api == UpstreamApi::Anthropic;
  intake->native.stream = request.stream;
  // Never 0 for a prompt: clients take 0 for "nothing was sent".
  const auto estimate = std::max<std::uint64_t>(estimate_input_tokens(request), request.messages.empty() ? 0 : 1);
  // The remote step goes to an Anthropic upstream as it came, and to
  // fallbacks speaking chat completions translated, their answers translated
  // back; the local server (fast routing, fallbacks' origin) still gets the
  // translation.
  bool native_used = false;
  RemoteLeg remote_leg;
  // The routing below may take the request apart: the leg keeps its own copy
  // when it may need the translation.
  std::optional<types::ChatCompletionRequest> leg_chat;
  if (native || falls_back_to_anthropic(state->config, intake->native.model, intake->native.client_key)) {
    auto& leg = intake->native;
    if (!native || has_fallbacks(*state, leg.model)) leg.chat = &leg_chat.emplace(chat);
    leg.authorization = intake->authorization;
    leg.from_chat = [state, asked = request.model, stream = request.stream, estimate](net::Response answer,
                                                                                      std::string model) {
      return answer_from_chat(state, std::move(answer), model.empty() ? asked : std::move(model), stream, estimate);
    };
    remote_leg = [&native_used, state, &intake, &trace] {
      native_used = true;
      return forward_natively(state, intake->selection, intake->native, kMessagesSuffix, &trace);
    };
  }
  if (request.stream) {
    auto result = co_await stream_chat_completions(state, std::move(chat), intake->authorization, std::move(decision),
                                                 trace, remote_leg);
    trace.record(result);
    if (native_used) {
      co_return cache.finish(trace.with_route_header(native_answer(std::move(result))),
                             co_await boost::asio::this_coro::executor);
    }
    co_return cache.finish(
        trace.with_route_header(co_await streamed_answer(state, std::move(result), request.model, estimate)),
        co_await boost::asio::this_coro::executor);
  }
  auto result = co_await route_non_stream(state, chat, intake->authorization, intake->auth.profile_name, decision,
                                          trace, remote_leg);
  trace.record(result);
  if (native_used) {
    co_return cache.finish(trace.with_route_header(native_answer(std::move(result))),
                           co_await boost::asio::this_coro::executor);
  }
  co_return cache.finish(trace.with_route_header(plain_answer(std::move(result), request.model)),
                         co_await boost::asio::this_coro::executor);
}

awaitable<net::Response> count_tokens_handler(AppStatePtr state, net::Request& http_request) {
  if (auto rejection = net::reject_json_request(http_request)) {
    co_return refused(kCountTokensRoute, {}, rejection->status, rejection->body);
  }
  auto decoded = types::decode_count_tokens_request(http_request.body);
  if (!decoded) co_return refused(kCountTokensRoute, {}, 400, decode_message(decoded.error()));
  auto intake = accept(*state, http_request, decoded->model);
  if (!intake) co_return refused(kCountTokensRoute, {}, intake.error());
  const bool native = intake->selection.api == UpstreamApi::Anthropic;
  log::info(log::kServer, kCountLine, decoded->model, native);
  if (!native) {
    co_return net::Response::json(200, types::encode_token_count(estimate_input_tokens(*decoded)));
  }
  intake->native.body = std::move(http_request.body);
  co_return native_answer(co_await forward_natively(state, intake->selection, intake->native, kCountTokensSuffix));
}

}  // namespace qf
