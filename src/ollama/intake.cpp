/*
 * Turns an Ollama chat or generate body into a decoded chat completion request, together with the
 * facts needed to shape the answer. read_request parses the body, has translate build an
 * equivalent chat completion as JSON, and passes that text through the chat completion decoder.
 * Wrong structure in messages, images or format stops the work with a message for the client,
 * while unusable options and tools are dropped silently. Tool call ids are made up during a single
 * pass over the messages, so a tool answer can only be matched with calls that came before it.
 */
#include "ollama/intake.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "types/json_parse.hpp"
#include "types/json_write.hpp"

namespace qf::ollama {
namespace {

constexpr std::string_view kModelRequired = "model is required";
constexpr std::string_view kNotAnObject = "invalid request: the body is not a JSON object";
constexpr std::string_view kInvalidJson = "invalid request: {}";
constexpr std::string_view kMessagesArray = "invalid request: messages must be an array";
// The number filled in is the message's position counted from 0.
constexpr std::string_view kMessageObject = "invalid request: messages[{}] must be an object";
constexpr std::string_view kBadRole = "invalid request: messages[{}] has no valid role";
constexpr std::string_view kBadImage = "invalid request: images must be base64 strings";
constexpr std::string_view kBadFormat = "invalid request: format must be \"json\" or a JSON schema object";
constexpr std::string_view kTranslated = "invalid request: {}";
// What a fill-in-the-middle request says to a chat model, which knows no suffix.
constexpr std::string_view kFillInstruction =
    "Write the text that belongs between the prefix and the suffix below. Answer with that text only.";
constexpr std::string_view kSchemaName = "response";
constexpr std::string_view kCallIdPrefix = "call_";

using types::JsonArray;
using types::JsonObject;
using types::JsonValue;

JsonValue text(std::string_view s) { return JsonValue{std::string(s)}; }

const JsonValue* get(const JsonValue& object, std::string_view key) { return types::member(object, key); }

// All three number types have to be tried, as the JSON value keeps them apart. A number written as
// a string, such as "0.7", does not count.
bool is_number(const JsonValue& value) {
  return std::holds_alternative<std::uint64_t>(value.v) || std::holds_alternative<std::int64_t>(value.v) ||
         std::holds_alternative<double>(value.v);
}

// The media type a base64 image announces in its first bytes.
std::string_view image_type(std::string_view base64) {
  // Only the first characters of the text are compared; nothing is decoded or verified. Whatever
  // matches none of the prefixes is announced as PNG.
  if (base64.starts_with("/9j/")) return "image/jpeg";
  if (base64.starts_with("R0lG")) return "image/gif";
  if (base64.starts_with("UklGR")) return "image/webp";
  return "image/png";
}

std::string data_url(std::string_view base64) {
  // An image that is already a data URL keeps the media type it states.
  if (base64.starts_with("data:")) return std::string(base64);
  return fmt::format("data:{};base64,{}", image_type(base64), base64);
}

// Text alone stays a string; with images it becomes text and image parts.
Expected<JsonValue, IntakeError> content_of(std::string text_content, const JsonValue* images) {
  const auto* list = images == nullptr ? nullptr : std::get_if<JsonArray>(&images->v);
  if (list == nullptr || list->empty()) return JsonValue{std::move(text_content)};
  JsonArray parts;
  if (!text_content.empty()) parts.push_back(JsonValue{JsonObject{{"type", text("text")}, {"text", JsonValue{std::move(text_content)}}}});
  for (const auto& image : *list) {
    const auto* base64 = std::get_if<std::string>(&image.v);
    if (base64 == nullptr) return unexpected(IntakeError{std::string(kBadImage)});
    JsonObject url{{"url", JsonValue{data_url(*base64)}}};
    parts.push_back(JsonValue{JsonObject{{"type", text("image_url")}, {"image_url", JsonValue{std::move(url)}}}});
  }
  return JsonValue{std::move(parts)};
}

// Ollama's calls carry their arguments as an object and no id; chat
// completions want JSON text and an id a tool answer can name.
JsonArray tool_calls_of(const JsonArray& calls, std::size_t& next_id, std::vector<std::pair<std::string, std::string>>& ids) {
  JsonArray out;
  for (const auto& call : calls) {
    const auto* function = get(call, "function");
    const auto* name = function == nullptr ? nullptr : types::string_member(*function, "name");
    const auto* arguments = function == nullptr ? nullptr : get(*function, "arguments");
    // An object such as {"city":"Oslo"} is written out as JSON text, a string is taken as being
    // that text already, and missing arguments become an empty object.
    std::string args = "{}";
    if (arguments != nullptr) {
      if (const auto* s = std::get_if<std::string>(&arguments->v)) {
        args = *s;
      } else {
        args = types::to_json(*arguments);
      }
    }
    std::string id;
    // An id given by the client is kept and does not advance the counter.
    if (const auto* given = types::string_member(call, "id"); given != nullptr && !given->empty()) {
      id = *given;
    } else {
      id = fmt::format("{}{}", kCallIdPrefix, next_id++);
    }
    const std::string fn_name = name == nullptr ? std::string() : *name;
    // The name is stored beside the id because a tool answer in Ollama's form names the function
    // and not the call; answered_call looks it up here.
    ids.emplace_back(fn_name, id);
    out.push_back(JsonValue{JsonObject{
        {"id", JsonValue{id}},
        {"type", text("function")},
        {"function", JsonValue{JsonObject{{"name", JsonValue{fn_name}}, {"arguments", JsonValue{std::move(args)}}}}},
    }});
  }
  return out;
}

// The id of the latest call to `name` not yet answered, else the latest call.
std::string answered_call(std::vector<std::pair<std::string, std::string>>& ids, const std::string* name) {
  // With no open call left the answer still gets an id, call_0, so the translated message has the
  // field.
  if (ids.empty()) return fmt::format("{}0", kCallIdPrefix);
  auto it = ids.end();
  if (name != nullptr) {
    it = std::find_if(ids.begin(), ids.end(), [&](const auto& entry) { return entry.first == *name; });
  }
  if (it == ids.end()) it = ids.begin();
  auto id = it->second;
  // Removing the entry keeps a second answer to the same function from getting this id again while
  // others are open.
  ids.erase(it);
  return id;
}

Expected<JsonArray, IntakeError> chat_messages(const JsonValue& request) {
  const auto* messages = get(request, "messages");
  JsonArray out;
  // Missing or null messages are no error: the empty list is what read_request later recognises as
  // a request that only loads the model.
  if (messages == nullptr || std::holds_alternative<std::nullptr_t>(messages->v)) return out;
  const auto* list = std::get_if<JsonArray>(&messages->v);
  if (list == nullptr) return unexpected(IntakeError{std::string(kMessagesArray)});
  std::size_t next_id = 0;
  // Holds the name and id of calls without an answer so far. It is filled by messages with tool
  // calls and emptied by tool messages, which is why the messages must be handled in order.
  std::vector<std::pair<std::string, std::string>> open_calls;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const auto& message = (*list)[i];
    if (!std::holds_alternative<JsonObject>(message.v)) {
      return unexpected(IntakeError{fmt::format(kMessageObject, i)});
    }
    const auto* role = types::string_member(message, "role");
    if (role == nullptr || (*role != "system" && *role != "user" && *role != "assistant" && *role != "tool")) {
      return unexpected(IntakeError{fmt::format(kBadRole, i)});
    }
    const auto* content_text = types::string_member(message, "content");
    // Missing content, or content that is not a string, becomes an empty string. An assistant
    // message that only carries tool calls therefore passes.
    auto content = content_of(content_text == nullptr ? std::string() : *content_text, get(message, "images"));
    if (!content) return unexpected(std::move(content).error());
    JsonObject translated{{"role", JsonValue{*role}}, {"content", std::move(*content)}};
    if (const auto* calls = get(message, "tool_calls")) {
      if (const auto* call_list = std::get_if<JsonArray>(&calls->v); call_list != nullptr && !call_list->empty()) {
        translated["tool_calls"] = JsonValue{tool_calls_of(*call_list, next_id, open_calls)};
      }
    }
    if (*role == "tool") {
      const auto* tool_name = types::string_member(message, "tool_name");
      translated["tool_call_id"] = JsonValue{answered_call(open_calls, tool_name)};
    }
    out.push_back(JsonValue{std::move(translated)});
  }
  return out;
}

// `content_error` is an output: it holds the user content on success and the error otherwise, and
// the caller must check it before using the returned messages. A user message is added even for an
// empty prompt, so the length of this list does not tell whether there was anything to answer.
JsonArray generate_messages(const JsonValue& request, Expected<JsonValue, IntakeError>& content_error) {
  JsonArray out;
  if (const auto* system = types::string_member(request, "system"); system != nullptr && !system->empty()) {
    out.push_back(JsonValue{JsonObject{{"role", text("system")}, {"content", JsonValue{*system}}}});
  }
  const auto* prompt = types::string_member(request, "prompt");
  std::string user = prompt == nullptr ? std::string() : *prompt;
  // With prompt `a` and suffix `b`, the instruction is followed by a line with <prefix>a</prefix>
  // and one with <suffix>b</suffix>. An empty suffix leaves the prompt as it is.
  if (const auto* suffix = types::string_member(request, "suffix"); suffix != nullptr && !suffix->empty()) {
    user = fmt::format("{}\n<prefix>{}</prefix>\n<suffix>{}</suffix>", kFillInstruction, user, *suffix);
  }
  content_error = content_of(std::move(user), get(request, "images"));
  if (content_error) out.push_back(JsonValue{JsonObject{{"role", text("user")}, {"content", *content_error}}});
  return out;
}

// Ollama's sampling options under their chat completion names; the ones a
// chat completion has no word for (num_ctx, repeat_penalty, ...) only mean
// something to an Ollama server and are left out.
void copy_options(const JsonValue& request, JsonObject& out) {
  const auto* options = get(request, "options");
  if (options == nullptr) return;
  // These names are the same on both sides, so the values are copied unchanged. One that is not a
  // number is skipped without an error.
  for (const auto key : {"temperature", "top_p", "top_k", "seed", "frequency_penalty", "presence_penalty"}) {
    if (const auto* value = get(*options, key); value != nullptr && is_number(*value)) out[key] = *value;
  }
  if (const auto* value = get(*options, "num_predict")) {
    // Ollama's -1 (no limit) and -2 (fill the context) have no chat equivalent.
    if (const auto* n = std::get_if<std::uint64_t>(&value->v); n != nullptr && *n > 0) {
      // The cap keeps the value within 32 bits: 5000000000 becomes 4294967295. Zero never gets
      // here, so it sets no limit.
      out["max_tokens"] = JsonValue{std::min<std::uint64_t>(*n, std::numeric_limits<std::uint32_t>::max())};
    }
  }
  // A single string is wrapped, "END" becoming ["END"], so that the translated request carries a
  // list in both cases.
  if (const auto* stop = get(*options, "stop")) {
    if (std::holds_alternative<std::string>(stop->v)) {
      out["stop"] = JsonValue{JsonArray{*stop}};
    } else if (std::holds_alternative<JsonArray>(stop->v)) {
      out["stop"] = *stop;
    }
  }
}

// Null and the empty string mean no format. The word `json` asks for any JSON object, and an
// object is taken as a schema and passed on without a look inside. Everything else, such as `true`
// or an array, is refused.
Expected<std::monostate, IntakeError> copy_format(const JsonValue& request, JsonObject& out) {
  const auto* format = get(request, "format");
  if (format == nullptr || std::holds_alternative<std::nullptr_t>(format->v)) return std::monostate{};
  if (const auto* word = std::get_if<std::string>(&format->v)) {
    if (word->empty()) return std::monostate{};
    if (*word != "json") return unexpected(IntakeError{std::string(kBadFormat)});
    out["response_format"] = JsonValue{JsonObject{{"type", text("json_object")}}};
    return std::monostate{};
  }
  if (!std::holds_alternative<JsonObject>(format->v)) return unexpected(IntakeError{std::string(kBadFormat)});
  JsonObject schema{{"name", text(kSchemaName)}, {"schema", *format}};
  out["response_format"] = JsonValue{JsonObject{{"type", text("json_schema")}, {"json_schema", JsonValue{std::move(schema)}}}};
  return std::monostate{};
}

}  // namespace

// The result is still plain JSON and unknown fields of the request are not carried over;
// read_request has it checked by the decoder.
Expected<JsonValue, IntakeError> translate(Endpoint endpoint, const JsonValue& request) {
  if (!std::holds_alternative<JsonObject>(request.v)) return unexpected(IntakeError{std::string(kNotAnObject)});
  const auto* model = types::string_member(request, "model");
  if (model == nullptr || model->empty()) return unexpected(IntakeError{std::string(kModelRequired)});
  JsonObject out{{"model", JsonValue{*model}}};
  if (endpoint == Endpoint::Chat) {
    auto messages = chat_messages(request);
    if (!messages) return unexpected(std::move(messages).error());
    out["messages"] = JsonValue{std::move(*messages)};
  } else {
    // It starts out holding a value, as an Expected must hold either a value or an error before
    // generate_messages assigns to it.
    Expected<JsonValue, IntakeError> content_error{JsonValue{}};
    auto messages = generate_messages(request, content_error);
    if (!content_error) return unexpected(std::move(content_error).error());
    out["messages"] = JsonValue{std::move(messages)};
  }
  if (const auto* tools = get(request, "tools")) {
    if (const auto* list = std::get_if<JsonArray>(&tools->v); list != nullptr && !list->empty()) out["tools"] = *tools;
  }
  copy_options(request, out);
  if (auto format = copy_format(request, out); !format) return unexpected(std::move(format).error());
  // Streaming is the default: only an explicit `false` turns it off, and a flag that is not a
  // boolean is ignored. The choice is always written out, so the decoder does not have to assume
  // one.
  bool stream = true;
  if (const auto* flag = get(request, "stream")) {
    if (const auto* b = std::get_if<bool>(&flag->v)) stream = *b;
  }
  out["stream"] = JsonValue{stream};
  return JsonValue{std::move(out)};
}

Expected<Intake, IntakeError> read_request(Endpoint endpoint, std::string_view body) {
  auto parsed = types::parse_json(body);
  if (!parsed) return unexpected(IntakeError{fmt::format(kInvalidJson, parsed.error().display())});
  auto translated = translate(endpoint, *parsed);
  if (!translated) return unexpected(std::move(translated).error());
  // Going through text means that a translated request meets the same decoder, and the same
  // checks, as a chat completion body given to it.
  auto chat = types::decode_request(types::to_json(*translated));
  if (!chat) return unexpected(IntakeError{fmt::format(kTranslated, chat.error().display())});
  Intake intake;
  intake.endpoint = endpoint;
  // translate has already refused requests without a non-empty string model, so this pointer is
  // never null here.
  intake.model = *types::string_member(*parsed, "model");
  intake.stream = chat->stream.value_or(true);
  // For chat, an empty message list is enough. For generate the original fields have to be
  // examined, because the translated list always has a user message: {"model":"m"} only loads,
  // while {"model":"m","system":"x"} is answered.
  if (endpoint == Endpoint::Chat) {
    intake.load_only = chat->messages.empty();
  } else {
    const auto* prompt = types::string_member(*parsed, "prompt");
    const auto* system = types::string_member(*parsed, "system");
    const auto* images = types::member(*parsed, "images");
    const auto* image_list = images == nullptr ? nullptr : std::get_if<types::JsonArray>(&images->v);
    intake.load_only = (prompt == nullptr || prompt->empty()) && (system == nullptr || system->empty()) &&
                       (image_list == nullptr || image_list->empty());
  }
  intake.chat = std::move(*chat);
  return intake;
}

}  // namespace qf::ollama
