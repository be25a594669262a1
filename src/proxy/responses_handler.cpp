// The OpenAI Responses endpoint, passed through to the remote upstream that
// the model and key profile select. No intent routing: the provider keeps
// the conversation's state, so a turn cannot move to another server.

#include <boost/asio/awaitable.hpp>

#include <string>

#include "http/forwarded_headers.hpp"
#include "http/json_body.hpp"
#include "log/logging.hpp"
#include "proxy/auth.hpp"
#include "proxy/credentials.hpp"
#include "proxy/handlers.hpp"
#include "routing/local_budget.hpp"
#include "proxy/outgoing.hpp"
#include "proxy/pass_through.hpp"
#include "proxy/refusal.hpp"
#include "proxy/remote_attempts.hpp"
#include "types/json_parse.hpp"
#include "types/json_write.hpp"

namespace qf {
namespace {

constexpr std::string_view kResponsesSuffix = "/responses";
constexpr std::string_view kRequestLine = "Responses request: model={}, stream={}";
constexpr std::string_view kNotAnObject = "The request body must be a JSON object";
constexpr std::string_view kMissingModel = "model: missing field `model` (a string)";

Error invalid_request(std::string_view message) { return Error::text(ErrorKind::InvalidRequest, std::string(message)); }

// For rejections that are already complete responses: the body is logged as the reason. The fields
// are empty because this route keeps no trace.
net::Response refused(net::Response rejection) {
  log_refusal({}, kResponsesRoute, rejection.status, rejection.body);
  return rejection;
}

// Logs the plain error message rather than the response body rendered from it.
net::Response refused(const Error& error) {
  auto response = error_response(error);
  log_refusal({}, kResponsesRoute, response.status, error.message());
  return response;
}

}  // namespace

// The order of the checks matters: the body must parse as an object before the model can be read,
// and the authentication check needs the model.
awaitable<net::Response> responses_handler(AppStatePtr state, net::Request& http_request) {
  if (auto rejection = net::reject_json_request(http_request)) co_return refused(std::move(*rejection));
  auto parsed = types::parse_json(http_request.body);
  if (!parsed) {
    co_return refused(net::plain_rejection(400, std::string(net::kJsonSyntaxRejection) + parsed.error().display()));
  }
  if (!std::holds_alternative<types::JsonObject>(parsed->v)) co_return refused(invalid_request(kNotAnObject));
  const auto* model = types::string_member(*parsed, "model");
  if (model == nullptr) co_return refused(invalid_request(kMissingModel));
  const auto* stream = types::member(*parsed, "stream");
  // Only a JSON true asks for a stream; "true" as a string, 1 or null do not. The type test must
  // come before std::get, which throws on another type.
  const bool streamed = stream != nullptr && std::holds_alternative<bool>(stream->v) && std::get<bool>(stream->v);

  auto auth = check_chat_auth(http_request.headers, state->config, *model);
  if (!auth) co_return refused(auth.error());
  // Placed after the checks, so refused requests are not counted as processed.
  state->requests_processed->increment();
  log::info(log::kServer, kRequestLine, *model, streamed);

  const auto authorization = authorization_value(http_request.headers);
  PassThrough exchange;
  // Authentication and the log line use the client's name for the model; the upstream and the
  // fallbacks are looked up by this modified one.
  exchange.model = modified_model_name(*model);
  exchange.profile = auth->profile_name;
  exchange.stream = streamed;
  exchange.error_answer = relay_error_answer;
  const auto selection = state->config.resolve_upstream(exchange.model, client_key(authorization));
  // The client's own headers (session ids, client identity) reach the
  // provider that keeps the conversation; authorization is set as for chat.
  const auto client_headers = net::end_to_end_headers(http_request.headers);
  // request_for is set only when the model has fallbacks, and the code below uses that as its test
  // for keeping the body.
  if (state->config.fallbacks_of(exchange.model) != nullptr) {
    exchange.client_key = client_key(authorization);
    // Captures locals of this coroutine by reference. They stay valid while it is suspended in
    // pass_through, so the function must not be kept beyond that call.
    exchange.request_for = [&authorization, &http_request, &client_headers](const UpstreamSelection& upstream,
                                                                            const std::string& fallback) {
      return remote_request(upstream, authorization, types::body_for_model(http_request.body, fallback),
                            kResponsesSuffix, &client_headers);
    };
  }
  // The body stays for the fallbacks' requests, when there are any.
  std::string body = exchange.request_for ? http_request.body : std::string();
  // With no fallbacks the body is swapped out instead of copied, so a large one is not held twice;
  // http_request.body is empty from here on.
  if (!exchange.request_for) body.swap(http_request.body);
  exchange.request = remote_request(selection, authorization, std::move(body), kResponsesSuffix, &client_headers);
  auto result = co_await pass_through(state, std::move(exchange));
  // Reached when the exchange gave no response to relay; the error is turned into an answer here.
  if (!result) co_return error_response(result.error());
  co_return std::move(*result);
}

}  // namespace qf
