/*
 * Answers Messages requests and token counts, with errors put in the Anthropic shape. Both entry
 * points check and decode the body, have the routing accept the caller for the requested model,
 * and only then move the body into a native request. A Messages request goes to the routing in two
 * forms, the client's own body and a chat translation, along with a callback that turns a chat
 * answer back into a Messages one, streamed or plain. A token count is forwarded when the upstream
 * speaks the Anthropic API and estimated here otherwise.
 */
#include "anthropic/endpoints.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>

#include "anthropic/errors.hpp"
#include "anthropic/event_stream.hpp"
#include "anthropic/native.hpp"
#include "anthropic/translate.hpp"
#include "http/json_body.hpp"
#include "log/logging.hpp"
#include "types/json_parse.hpp"
#include "types/messages.hpp"

namespace qf::anthropic {
namespace {

using boost::asio::awaitable;

constexpr std::string_view kInvalidJson = "The request body is not valid JSON: ";
constexpr std::string_view kNotChatAnswer = "The upstream answer was not a chat completion";
constexpr std::string_view kRequestLine = "Messages request: model={}, messages={}, stream={}, native={}";
constexpr std::string_view kCountLine = "Messages token count: model={}, native={}";

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

// A syntax error gets the fixed prefix, as there is no member to point at. Otherwise the path
// leads when there is one: path "model" with message "missing" reads "model: missing".
std::string decode_message(const types::DecodeError& error) {
  if (error.kind == types::DecodeError::Kind::Syntax) return std::string(kInvalidJson) + error.display();
  if (error.path.empty()) return error.message;
  return error.path + ": " + error.message;
}

// A refusal in the Anthropic shape; the routing logs and records it.
net::Response refused(dialect::ChatRouting& routing, unsigned status, const std::string& text) {
  routing.refused(status, text);
  return messages_error(status, text);
}

awaitable<net::Response> streamed_answer(std::function<void()> on_upstream_error, net::Response response,
                                         std::string model, std::uint64_t input_estimate) {
  // Events are translated only for a 2xx answer that has a stream; all else goes through
  // messages_error_of_answer as a whole document.
  if (response.stream && is_success(response.status)) {
    MessagesEventWriter writer(std::move(model), input_estimate);
    // The old stream moves into the wrapper before the wrapper takes its place; status and headers
    // stay as they were.
    response.stream =
        std::make_unique<MessagesStream>(std::move(response.stream), std::move(writer), std::move(on_upstream_error));
    co_return response;
  }
  // An upstream error is a JSON document, as a client expects before any event.
  if (response.stream) response.body = co_await net::read_bounded(*response.stream);
  co_return messages_error_of_answer(response.status, response.body, response.headers);
}

net::Response plain_answer(net::Response response, std::string_view model) {
  if (!is_success(response.status)) return messages_error_of_answer(response.status, response.body, response.headers);
  auto answer = to_messages_answer(response.body, model);
  // The upstream reported success, but its body cannot be translated, so the client gets a 502
  // instead of the upstream's status.
  if (!answer) return messages_error(502, kNotChatAnswer);
  auto translated = net::Response::json(response.status, types::encode_messages_answer(*answer));
  for (auto& header : response.headers) {
    // The body was written anew as JSON, so the upstream's content-type is left out; its other
    // headers are carried over.
    if (!net::iequals(header.name, "content-type")) translated.headers.push_back(std::move(header));
  }
  return translated;
}

// A chat answer (plain or streamed) in the Messages form; `model` names the
// model that answered.
awaitable<net::Response> answer_from_chat(std::function<void()> on_upstream_error, net::Response answer,
                                          std::string model, bool stream, std::uint64_t input_estimate) {
  if (stream) {
    co_return co_await streamed_answer(std::move(on_upstream_error), std::move(answer), std::move(model),
                                       input_estimate);
  }
  // plain_answer() is no coroutine, so its view of model is used up before this frame ends.
  co_return plain_answer(std::move(answer), model);
}

}  // namespace

awaitable<net::Response> messages(dialect::ChatRouting& routing, net::Request& http_request) {
  if (auto rejection = net::reject_json_request(http_request)) {
    co_return refused(routing, rejection->status, rejection->body);
  }
  auto decoded = types::decode_messages_request(http_request.body);
  if (!decoded) co_return refused(routing, 400, decode_message(decoded.error()));
  auto& request = *decoded;
  auto caller = routing.accept(request.model);
  if (!caller) co_return messages_error_of(caller.error());

  // Comes after accept(), so a request turned away earlier does not produce this line.
  log::info_with(routing.log_fields(), log::kServer, kRequestLine, request.model, request.messages.size(),
                 request.stream, routing.speaks(*caller, request.model, kAnthropicApi));
  // Never 0 for a prompt: clients take 0 for "nothing was sent".
  const auto estimate = std::max<std::uint64_t>(estimate_input_tokens(request), request.messages.empty() ? 0 : 1);
  // Upstreams speaking Messages get the client's body as it came; the local
  // server and upstreams speaking chat completions get the translation, and
  // their answers are translated back.
  auto native = native_remote(std::move(http_request.body), http_request.headers, kMessagesSuffix);
  // Captures by value, so the callback holds no reference to the decoded request.
  native.from_chat = [on_upstream_error = routing.stream_error_counter(), asked = request.model,
                      stream = request.stream, estimate](net::Response answer, std::string model) {
    // The coroutine takes its arguments by value because it is returned before it has run, when
    // the lambda's own parameters are about to go. The counter is copied, as captures are const
    // here. An empty model falls back to the one the client asked for.
    return answer_from_chat(on_upstream_error, std::move(answer), model.empty() ? asked : std::move(model), stream,
                            estimate);
  };
  // The chat translation is built for every accepted request, even if the routing then picks a
  // native upstream.
  co_return co_await routing.route_native(*caller, to_chat_request(request), std::move(native));
}

// Unlike messages(), this needs no translation of an upstream answer: without a native upstream
// the estimate is the answer, and nothing is forwarded.
awaitable<net::Response> count_tokens(dialect::ChatRouting& routing, net::Request& http_request) {
  if (auto rejection = net::reject_json_request(http_request)) {
    co_return refused(routing, rejection->status, rejection->body);
  }
  auto decoded = types::decode_count_tokens_request(http_request.body);
  if (!decoded) co_return refused(routing, 400, decode_message(decoded.error()));
  auto caller = routing.accept(decoded->model);
  if (!caller) co_return messages_error_of(caller.error());
  const bool native = routing.speaks(*caller, decoded->model, kAnthropicApi);
  log::info(log::kServer, kCountLine, decoded->model, native);
  if (!native) {
    co_return net::Response::json(200, types::encode_token_count(estimate_input_tokens(*decoded)));
  }
  auto answer = co_await routing.forward_native(
      *caller, decoded->model, native_remote(std::move(http_request.body), http_request.headers, kCountTokensSuffix));
  if (!answer) co_return messages_error_of(answer.error());
  // The upstream's answer is passed on as it came, whatever its status; only a failure reported by
  // the routing is reshaped above.
  co_return std::move(*answer);
}

}  // namespace qf::anthropic
