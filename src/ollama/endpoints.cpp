/*
 * Serves Ollama's endpoints by turning a request into calls on the routing and the results back
 * into Ollama's JSON. No handler contacts a server before the routing has given it a caller,
 * through accept where a model is to be used and through identify where models are only listed or
 * described. chat has a translated request routed, then relays the answer, wraps its stream in a
 * line writer or retells it whole. show and embed compare the model with the caller's remote
 * models to choose their path. The handlers are coroutines holding references across co_await, so
 * routing and request must outlive them.
 */
#include "ollama/endpoints.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "ollama/answer.hpp"
#include "ollama/errors.hpp"
#include "ollama/ndjson_stream.hpp"
#include "types/json_parse.hpp"
#include "types/json_text.hpp"
#include "types/json_write.hpp"

namespace qf::ollama {
namespace {

constexpr std::string_view kContentType = "content-type";
constexpr std::string_view kCacheControl = "cache-control";
constexpr std::string_view kAccelBuffering = "x-accel-buffering";
constexpr std::string_view kContentLength = "content-length";
constexpr std::string_view kJsonType = "application/json";
constexpr std::string_view kBodyUnread = "the request body could not be read";
constexpr std::string_view kBodyTooLarge = "the request body is too large";
constexpr std::string_view kNotChatAnswer = "the upstream answer was not a chat completion";
constexpr std::string_view kNotEmbeddings = "the upstream answer was not an embeddings list";
constexpr std::string_view kModelRequired = "model is required";
constexpr std::string_view kInvalidJson = "invalid request: the body is not a JSON object";
constexpr std::string_view kEmbeddingsSuffix = "/embeddings";
// remote_show spells the same word inside its literal text, so a change here has to be made there
// as well.
constexpr std::string_view kRemoteFamily = "remote";
// A fixed time for remote entries: pickers only need the field to exist.
constexpr std::string_view kRemoteModified = "2024-01-01T00:00:00Z";

using types::JsonArray;
using types::JsonObject;
using types::JsonValue;

// Both ends count: 200 and 299 pass, 199 and 300 do not, so a redirect is handled as a failure.
bool is_success(unsigned status) { return status >= 200 && status <= 299; }

// An empty result lets the handler go on. This check comes before parsing, since a body that was
// cut short could otherwise be reported to the client as bad JSON.
std::optional<net::Response> unread_body(const net::Request& request) {
  if (request.body_status == net::BodyStatus::TooLarge) return error_answer(413, kBodyTooLarge);
  if (request.body_status == net::BodyStatus::Failed) return error_answer(400, kBodyUnread);
  return std::nullopt;
}

// The routing's headers (route, rate limits) on the translated answer.
void keep_headers(net::Headers& from, net::Response& to) {
  // Headers are moved out rather than copied, so the kept entries of `from` must not be read
  // afterwards.
  for (auto& header : from) {
    // The callers have set a content type of their own by now, and the old length belongs to the
    // body before translation: 900 bytes of chat completion may become 400 bytes of Ollama JSON.
    if (net::iequals(header.name, kContentType) || net::iequals(header.name, kCacheControl) ||
        net::iequals(header.name, kAccelBuffering) || net::iequals(header.name, kContentLength)) {
      continue;
    }
    to.headers.push_back(std::move(header));
  }
}

net::Response with_type(unsigned status, std::string body, std::string_view type) {
  return net::Response::text(status, std::string(type), std::move(body));
}

// When `model` is found, `name` is not looked at. With neither the result is empty, which the
// callers take as no model given.
std::string model_of(const JsonValue& request) {
  if (const auto* model = types::string_member(request, "model")) return *model;
  if (const auto* name = types::string_member(request, "name")) return *name;
  return {};
}

// merged_tags compares by the `name` written here, so an entry added by this function also keeps a
// repeated remote name from being listed twice.
void append_remote_entry(std::string_view name, JsonArray& models) {
  JsonObject details{{"parent_model", JsonValue{std::string()}},
                     {"format", JsonValue{std::string()}},
                     {"family", JsonValue{std::string(kRemoteFamily)}},
                     {"families", JsonValue{JsonArray{JsonValue{std::string(kRemoteFamily)}}}},
                     {"parameter_size", JsonValue{std::string()}},
                     {"quantization_level", JsonValue{std::string()}}};
  models.push_back(JsonValue{JsonObject{{"name", JsonValue{std::string(name)}},
                                        {"model", JsonValue{std::string(name)}},
                                        {"modified_at", JsonValue{std::string(kRemoteModified)}},
                                        {"size", JsonValue{std::uint64_t{0}}},
                                        {"digest", JsonValue{std::string()}},
                                        {"details", JsonValue{std::move(details)}}}});
}

}  // namespace

// Failures before accept are reported through routing.refused with the status and message the
// client gets; from accept on, errors the routing returns are only retold to the client.
awaitable<net::Response> chat(dialect::ChatRouting& routing, net::Request& request, Endpoint endpoint) {
  if (auto rejection = unread_body(request)) {
    routing.refused(rejection->status, rejection->body);
    co_return std::move(*rejection);
  }
  auto intake = read_request(endpoint, request.body);
  if (!intake) {
    routing.refused(400, intake.error().message);
    co_return error_answer(400, intake.error().message);
  }
  auto caller = routing.accept(intake->model);
  if (!caller) co_return error_answer_of(caller.error());
  // A request with nothing to answer ends here, after the caller was accepted but before anything
  // is routed, so no server is asked. The line feed is added only for a streamed request, where
  // the body has to be a full NDJSON line.
  if (intake->load_only) {
    auto body = load_answer(endpoint, intake->model);
    if (intake->stream) body.push_back('\n');
    co_return with_type(200, std::move(body), intake->stream ? kNdjsonType : kJsonType);
  }
  // An Ollama server as the local step gets the request as it came.
  const std::string original = std::move(request.body);
  // The lambda refers to `original` instead of holding a copy. That works because `original` lives
  // in this coroutine's frame until route has been awaited; a NativeLocal kept beyond that would
  // point at a dead string. As the text is const, bodies for several model names can be built from
  // it.
  dialect::NativeLocal native{
      std::string(endpoint == Endpoint::Chat ? kChatPath : kGeneratePath),
      [&original](const std::string& model) { return types::body_for_model(original, model); }};
  const auto start = Clock::now();
  // Only the chat part of the intake is moved away here; its model and stream flag are still
  // needed below to shape the answer.
  auto result = co_await routing.route(*caller, std::move(intake->chat), &native);
  if (!result) co_return error_answer_of(result.error());
  auto& answer = result->response;
  if (!is_success(answer.status)) {
    // An error answer may still be an unread stream. It is read up to a bound first, because the
    // message for the client has to be taken from the body.
    if (answer.stream) answer.body = co_await net::read_bounded(*answer.stream);
    co_return error_answer_of(answer.status, answer.body, answer.headers);
  }
  // The answer is already in Ollama's words, so it bypasses LineWriter and plain_answer. The
  // content type follows what the server sent, a stream or a whole body, and not what the client
  // asked for.
  if (result->native) {
    net::Response relayed;
    relayed.status = answer.status;
    relayed.headers.push_back({std::string(kContentType), std::string(answer.stream ? kNdjsonType : kJsonType)});
    keep_headers(answer.headers, relayed);
    relayed.body = std::move(answer.body);
    relayed.stream = std::move(answer.stream);
    co_return relayed;
  }
  // The status and headers are fixed now, while the body is translated later as it is read.
  // LineWriter therefore gets its own model name and start time, and a failure from here on can
  // only be told as a line in the stream.
  if (answer.stream) {
    net::Response translated;
    translated.status = answer.status;
    translated.headers.push_back({std::string(kContentType), std::string(kNdjsonType)});
    keep_headers(answer.headers, translated);
    translated.stream = std::make_unique<NdjsonStream>(
        std::move(answer.stream), LineWriter(endpoint, intake->model, start), routing.stream_error_counter());
    co_return translated;
  }
  // No result means that the upstream reported success but its body was not a chat completion, so
  // the client gets 502 and not the upstream's own status.
  auto body = plain_answer(endpoint, answer.body, intake->model, start);
  if (!body) co_return error_answer(502, kNotChatAnswer);
  // A plain answer to a streamed request (a fallback's) is one done line.
  if (intake->stream) body->push_back('\n');
  auto translated = with_type(answer.status, std::move(*body), intake->stream ? kNdjsonType : kJsonType);
  keep_headers(answer.headers, translated);
  co_return translated;
}

// Local entries come first and unchanged, then the remote names they lack. With a local `a` and
// the remote names `a`, `b`, `b`, the list is `a`, `b`: the search covers `models` as it grows, so
// the second `b` finds the first. A local body that does not parse, or has no `models` array,
// counts as an empty list.
std::string merged_tags(std::string_view local_body, const std::vector<std::string>& remote_models) {
  JsonArray models;
  if (auto parsed = types::parse_json(local_body)) {
    if (const auto* list = types::member(*parsed, "models")) {
      if (const auto* array = std::get_if<JsonArray>(&list->v)) models = *array;
    }
  }
  for (const auto& name : remote_models) {
    // Names are compared exactly, so `m` and `m:latest` are two entries. Local entries without a
    // string `name` match nothing but stay in the list.
    const bool listed = std::any_of(models.begin(), models.end(), [&](const JsonValue& entry) {
      const auto* local_name = types::string_member(entry, "name");
      return local_name != nullptr && *local_name == name;
    });
    if (!listed) append_remote_entry(name, models);
  }
  return types::to_json(JsonValue{JsonObject{{"models", JsonValue{std::move(models)}}}});
}

awaitable<net::Response> tags(dialect::ChatRouting& routing, net::Request&) {
  auto caller = routing.identify();
  if (!caller) co_return error_answer_of(caller.error());
  auto local = co_await routing.local_native("GET", kTagsPath, std::nullopt);
  // The remote models are listed even while the local server is away.
  std::string local_body;
  // An error or a status outside 2xx leaves the text empty, which merged_tags turns into a list of
  // remote models alone.
  if (local && is_success(local->status)) local_body = std::move(local->body);
  co_return with_type(200, merged_tags(local_body, routing.remote_models(*caller)), kJsonType);
}

// The document is written straight as JSON text. Only the model name varies, and it goes through
// append_string so that a quote or backslash in it cannot break the text.
std::string remote_show(std::string_view model) {
  std::string out = "{\"modelfile\":\"\",\"parameters\":\"\",\"template\":\"\",\"details\":{\"parent_model\":\"\","
                    "\"format\":\"\",\"family\":\"remote\",\"families\":[\"remote\"],\"parameter_size\":\"\","
                    "\"quantization_level\":\"\"},\"model_info\":{\"general.basename\":";
  json_text::append_string(out, model);
  out.append("},\"capabilities\":[\"completion\",\"tools\"],\"modified_at\":");
  json_text::append_string(out, kRemoteModified);
  out.push_back('}');
  return out;
}

awaitable<net::Response> show(dialect::ChatRouting& routing, net::Request& request) {
  if (auto rejection = unread_body(request)) co_return std::move(*rejection);
  auto caller = routing.identify();
  if (!caller) co_return error_answer_of(caller.error());
  // A body that does not parse, names no model or names one that is not remote falls through to
  // the local server, whose own answer then tells the client what is wrong or what the model is.
  if (auto parsed = types::parse_json(request.body)) {
    const auto model = model_of(*parsed);
    const auto remote = routing.remote_models(*caller);
    if (!model.empty() && std::find(remote.begin(), remote.end(), model) != remote.end()) {
      co_return with_type(200, remote_show(model), kJsonType);
    }
  }
  auto answer = co_await routing.local_native("POST", kShowPath, std::move(request.body));
  if (!answer) co_return error_answer_of(answer.error());
  co_return std::move(*answer);
}

// The coroutine copies the string_view but not its characters, so `path` must refer to text that
// outlives the call, as the path constants do.
awaitable<net::Response> relay(dialect::ChatRouting& routing, net::Request&, std::string_view path) {
  auto caller = routing.identify();
  if (!caller) co_return error_answer_of(caller.error());
  auto answer = co_await routing.local_native("GET", path, std::nullopt);
  if (!answer) co_return error_answer_of(answer.error());
  co_return std::move(*answer);
}

// For example, the legacy body {"model":"m","prompt":"hi"} becomes {"model":"m","input":"hi"}.
// Nothing is returned when the body is no JSON object or names no model.
std::optional<std::string> embeddings_request(std::string_view ollama_body, bool legacy) {
  auto parsed = types::parse_json(ollama_body);
  if (!parsed || !std::holds_alternative<JsonObject>(parsed->v)) return std::nullopt;
  const auto model = model_of(*parsed);
  if (model.empty()) return std::nullopt;
  JsonObject out{{"model", JsonValue{model}}};
  const auto* input = types::member(*parsed, legacy ? "prompt" : "input");
  // A missing input becomes an empty string, while a present one is copied with its type, so a
  // list of texts stays a list.
  out["input"] = input == nullptr ? JsonValue{std::string()} : *input;
  if (const auto* dimensions = types::member(*parsed, "dimensions")) out["dimensions"] = *dimensions;
  return types::to_json(JsonValue{std::move(out)});
}

// The vectors keep the order of `data`. One entry without an `embedding` makes the whole answer
// fail, because leaving it out would shift the later vectors against their inputs.
std::optional<std::string> embed_answer(std::string_view openai_body, std::string_view model, bool legacy,
                                        std::uint64_t total_ns) {
  auto parsed = types::parse_json(openai_body);
  if (!parsed) return std::nullopt;
  const auto* data = types::member(*parsed, "data");
  const auto* list = data == nullptr ? nullptr : std::get_if<JsonArray>(&data->v);
  if (list == nullptr) return std::nullopt;
  JsonArray vectors;
  for (const auto& entry : *list) {
    const auto* embedding = types::member(entry, "embedding");
    if (embedding == nullptr) return std::nullopt;
    vectors.push_back(*embedding);
  }
  // The older form carries a single vector and no counts: the first one, or an empty array when
  // `data` is empty.
  if (legacy) {
    std::string out = "{\"embedding\":";
    types::append_json(vectors.empty() ? JsonValue{JsonArray{}} : vectors.front(), out);
    out.push_back('}');
    return out;
  }
  // The count stays 0 when usage is missing or is not an unsigned number; that alone does not fail
  // the answer.
  std::uint64_t prompt_tokens = 0;
  if (const auto* usage = types::member(*parsed, "usage")) {
    if (const auto* n = types::member(*usage, "prompt_tokens")) {
      if (const auto* count = std::get_if<std::uint64_t>(&n->v)) prompt_tokens = *count;
    }
  }
  std::string out = "{\"model\":";
  json_text::append_string(out, model);
  out.append(",\"embeddings\":");
  types::append_json(JsonValue{std::move(vectors)}, out);
  out.append(",\"total_duration\":");
  json_text::append_uint(out, total_ns);
  out.append(",\"load_duration\":0,\"prompt_eval_count\":");
  json_text::append_uint(out, prompt_tokens);
  out.push_back('}');
  return out;
}

// An exchange is recorded once a server has answered, also with an error status. Refusals, and
// calls that return an error instead of an answer, leave no record.
awaitable<net::Response> embed(dialect::ChatRouting& routing, net::Request& request, bool legacy) {
  if (auto rejection = unread_body(request)) co_return std::move(*rejection);
  auto parsed = types::parse_json(request.body);
  if (!parsed || !std::holds_alternative<JsonObject>(parsed->v)) co_return error_answer(400, kInvalidJson);
  const auto model = model_of(*parsed);
  if (model.empty()) co_return error_answer(400, kModelRequired);
  auto caller = routing.accept(model);
  if (!caller) co_return error_answer_of(caller.error());
  const auto remote = routing.remote_models(*caller);
  const bool is_remote = std::find(remote.begin(), remote.end(), model) != remote.end();
  // The status starts at 0 and is filled in from the answer before each call to record.
  dialect::SideExchange exchange{model, !is_remote, 0, std::nullopt, std::nullopt};
  if (!is_remote) {
    auto answer = co_await routing.local_native("POST", legacy ? kEmbeddingsPath : kEmbedPath, std::move(request.body));
    if (!answer) co_return error_answer_of(answer.error());
    exchange.status = answer->status;
    // The body is parsed only to read the token count for the record; the client receives the
    // local answer untouched, even if this parse fails.
    if (auto body = types::parse_json(answer->body)) {
      if (const auto* n = types::member(*body, "prompt_eval_count")) {
        if (const auto* count = std::get_if<std::uint64_t>(&n->v)) exchange.prompt_tokens = *count;
      }
    }
    routing.record(exchange);
    co_return std::move(*answer);
  }
  // The local branch, which moves request.body away, has returned by now, so the body is still
  // whole here.
  const auto start = Clock::now();
  auto outgoing = embeddings_request(request.body, legacy);
  if (!outgoing) co_return error_answer(400, kModelRequired);
  auto answer = co_await routing.openai_endpoint(*caller, model, kEmbeddingsSuffix, std::move(*outgoing));
  if (!answer) co_return error_answer_of(answer.error());
  exchange.status = answer->status;
  if (!is_success(answer->status)) {
    routing.record(exchange);
    co_return error_answer_of(answer->status, answer->body, answer->headers);
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  auto body = embed_answer(answer->body, model, legacy, static_cast<std::uint64_t>(elapsed));
  // The count is read again from the upstream body because embed_answer returns only text, and its
  // legacy form has no count at all.
  if (auto parsed_answer = types::parse_json(answer->body)) {
    if (const auto* usage = types::member(*parsed_answer, "usage")) {
      if (const auto* n = types::member(*usage, "prompt_tokens")) {
        if (const auto* count = std::get_if<std::uint64_t>(&n->v)) exchange.prompt_tokens = *count;
      }
    }
  }
  // Recording comes before the check of the translated body, so an answer that cannot be retold is
  // still recorded, with the upstream's status, although the client gets 502.
  routing.record(exchange);
  if (!body) co_return error_answer(502, kNotEmbeddings);
  auto translated = with_type(answer->status, std::move(*body), kJsonType);
  keep_headers(answer->headers, translated);
  co_return translated;
}

}  // namespace qf::ollama
