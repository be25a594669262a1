// /v1/embeddings and /v1/completions: forwarded by model, usage counted.
#include <boost/asio/awaitable.hpp>

#include <string>

#include "http/json_body.hpp"
#include "proxy/handlers.hpp"
#include "types/json_parse.hpp"
#include "types/json_write.hpp"

namespace qf {
namespace {

constexpr std::string_view kEmbeddingsSuffix = "/embeddings";
constexpr std::string_view kCompletionsSuffix = "/completions";
constexpr std::string_view kNotAnObject = "the request body is not a JSON object";
constexpr std::string_view kModelRequired = "missing field `model`";

// Gives nothing, rather than zero, when the usage object or the key is absent or the value is not
// held as an unsigned integer, so that an unknown count is not recorded as 0.
std::optional<std::uint64_t> usage_count(const types::JsonValue& answer, std::string_view key) {
  const auto* usage = types::member(answer, "usage");
  const auto* value = usage == nullptr ? nullptr : types::member(*usage, key);
  if (value == nullptr) return std::nullopt;
  if (const auto* n = std::get_if<std::uint64_t>(&value->v)) return *n;
  return std::nullopt;
}

struct Intake {
  types::JsonValue body;
  std::string model;
};

// A refusal (logged and recorded by the routing) or the parsed body.
Expected<Intake, net::Response> read_body(dialect::ChatRouting& routing, const net::Request& request) {
  // Each refusal below is reported to the routing before it is returned, so the handlers pass it
  // on without recording it again.
  if (auto rejection = net::reject_json_request(request)) {
    routing.refused(rejection->status, rejection->body);
    return unexpected(std::move(*rejection));
  }
  auto parsed = types::parse_json(request.body);
  // Valid JSON is not enough: an array or a bare string is refused like text that does not parse.
  if (!parsed || !std::holds_alternative<types::JsonObject>(parsed->v)) {
    const auto error = Error::text(ErrorKind::InvalidRequest, std::string(kNotAnObject));
    routing.refused(error.status(), error.message());
    return unexpected(error_response(error));
  }
  const auto* model = types::string_member(*parsed, "model");
  // An empty name is refused with the same message as a missing one.
  if (model == nullptr || model->empty()) {
    const auto error = Error::text(ErrorKind::InvalidRequest, std::string(kModelRequired));
    routing.refused(error.status(), error.message());
    return unexpected(error_response(error));
  }
  Intake intake;
  // The name has to be copied first, because model points into the parsed value that the next line
  // moves away.
  intake.model = *model;
  intake.body = std::move(*parsed);
  return intake;
}

// The side exchange's record from a whole answer.
dialect::SideExchange exchange_of(const dialect::ChatRouting& routing, const std::string& model,
                                  const net::Response& answer) {
  // Whether the local server answered is judged by comparing the model name with the routing's
  // local model. The token counts start out empty and stay so when the answer is not JSON, so a
  // failure status is still recorded.
  dialect::SideExchange exchange{model, model == routing.local_model(), answer.status, std::nullopt, std::nullopt};
  if (auto parsed = types::parse_json(answer.body)) {
    exchange.prompt_tokens = usage_count(*parsed, "prompt_tokens");
    exchange.completion_tokens = usage_count(*parsed, "completion_tokens");
  }
  return exchange;
}

}  // namespace

// Parses the body only to check it and learn the model, then forwards the client's own bytes. The
// order matters: the routing must accept the caller for that model before the endpoint is called.
awaitable<net::Response> embeddings_handler(dialect::ChatRouting& routing, net::Request& request) {
  auto intake = read_body(routing, request);
  if (!intake) co_return std::move(intake).error();
  auto caller = routing.accept(intake->model);
  if (!caller) co_return error_response(caller.error());
  // The input forms (text, texts, token arrays) go as the client sent them.
  auto answer = co_await routing.openai_endpoint(*caller, intake->model, kEmbeddingsSuffix, std::move(request.body));
  if (!answer) co_return error_response(answer.error());
  // Reached for an answer of any status; an error from the routing has already returned above.
  routing.record(exchange_of(routing, intake->model, *answer));
  co_return std::move(*answer);
}

// Follows the same steps as embeddings_handler, but may rewrite the body and may get a streamed
// answer back.
awaitable<net::Response> completions_handler(dialect::ChatRouting& routing, net::Request& request) {
  auto intake = read_body(routing, request);
  if (!intake) co_return std::move(intake).error();
  auto caller = routing.accept(intake->model);
  if (!caller) co_return error_response(caller.error());
  bool stream = false;
  if (const auto* flag = types::member(intake->body, "stream")) {
    // Only a JSON boolean counts, so "stream": "true" as a string leaves the request unstreamed
    // here.
    if (const auto* b = std::get_if<bool>(&flag->v)) stream = *b;
  }
  std::string body = std::move(request.body);
  // As for chat: a streamed answer reports its usage in a last event.
  if (stream && types::member(intake->body, "stream_options") == nullptr) {
    // Added only when the client sent no stream_options. Options it did send are left alone, even
    // without include_usage, and the original bytes are then forwarded instead of a re-serialised
    // body.
    auto& object = std::get<types::JsonObject>(intake->body.v);
    object["stream_options"] = types::JsonValue{types::JsonObject{{"include_usage", types::JsonValue{true}}}};
    body = types::to_json(intake->body);
  }
  auto answer = co_await routing.openai_endpoint(*caller, intake->model, kCompletionsSuffix, std::move(body), stream);
  if (!answer) co_return error_response(answer.error());
  // A streamed answer has no complete body to take usage from at this point. The test looks at the
  // answer, not the request, so a whole answer to a streaming request is recorded.
  if (!answer->stream) routing.record(exchange_of(routing, intake->model, *answer));
  co_return std::move(*answer);
}

}  // namespace qf
