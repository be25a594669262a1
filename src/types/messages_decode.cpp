// JSON body → MessagesRequest. The text is read into a JsonValue first; the
// walk then judges shapes and names the first field that does not fit.


#include "types/json_parse.hpp"
#include "types/messages.hpp"
#include "types/serde_text.hpp"

namespace qf::types {
namespace {

// The kExpect texts form the expected half of the invalid-type messages; they are wording only,
// and the checks themselves sit in the readers.
constexpr std::string_view kExpectString = "a string";
constexpr std::string_view kExpectArray = "a sequence";
constexpr std::string_view kExpectObject = "a map";
constexpr std::string_view kExpectBool = "a boolean";
constexpr std::string_view kExpectNumber = "a number";
constexpr std::string_view kExpectCount = "a non-negative integer";
constexpr std::string_view kExpectContent = "a string or a sequence of content blocks";
constexpr std::string_view kExpectSystem = "a string or a sequence of text blocks";
// This list and the two below are shown when a name matches no branch. They must be kept in step
// with the comparisons in read_turn, read_tool_choice and read_image, because nothing ties them
// together.
constexpr std::string_view kRoles = "one of `user`, `assistant`, `system`";
constexpr std::string_view kChoices = "one of `auto`, `any`, `tool`, `none`";
constexpr std::string_view kSources = "one of `base64`, `url`";
constexpr std::string_view kSystemJoin = "\n";

// One fault: where it was found, as in "messages[0].content[1].text", and what was wrong there.
// decode_with turns it into a DecodeError of kind Data.
struct Bad {
  std::string path;
  std::string message;
};

// Names the value actually found, for the first half of an invalid-type message. The visitor has
// an overload for each kind of JSON value, with signed and unsigned integers kept apart as the
// variant holds them.
std::string describe(const JsonValue& value) {
  struct Describe {
    std::string operator()(std::nullptr_t) const { return std::string(serde_text::kUnexpectedNull); }
    std::string operator()(bool v) const { return serde_text::unexpected_bool(v); }
    std::string operator()(std::uint64_t v) const { return serde_text::unexpected_integer(v); }
    std::string operator()(std::int64_t v) const { return serde_text::unexpected_integer(v); }
    std::string operator()(double v) const { return serde_text::unexpected_float(v); }
    std::string operator()(const std::string& v) const { return serde_text::unexpected_string(v); }
    std::string operator()(const JsonArray&) const { return std::string(serde_text::kUnexpectedSeq); }
    std::string operator()(const JsonObject&) const { return std::string(serde_text::kUnexpectedMap); }
  };
  return std::visit(Describe{}, value.v);
}

// An empty path stands for the root object, so its members are named "model" rather than ".model";
// deeper ones are joined with a dot.
std::string child(std::string_view path, std::string_view key) {
  return path.empty() ? std::string(key) : std::string(path) + "." + std::string(key);
}

// Indexes count from zero: item("messages", 2) gives "messages[2]".
std::string item(std::string_view path, std::size_t index) {
  return std::string(path) + "[" + std::to_string(index) + "]";
}

// Takes the path of the offending value itself, not of the object around it.
Bad wrong_type(std::string path, const JsonValue& value, std::string_view expected) {
  return {std::move(path), serde_text::invalid_type(describe(value), expected)};
}

// Each reader returns the first fault it met, if any.
using Fault = std::optional<Bad>;

// A missing field is reported at the path of the object that lacks it, with the key named only in
// the message: a text block without "text" gives "messages[0].content[1]". A field that is present
// but null passes here and is left for the next reader to judge. On success `out` is not null, so
// callers may dereference it at once.
Fault need(const JsonValue& object, std::string_view path, std::string_view key, const JsonValue*& out) {
  out = member(object, key);
  if (out == nullptr) return Bad{std::string(path), serde_text::missing_field(key)};
  return std::nullopt;
}

// Leaves `out` untouched on a fault. Null is refused like any other non-string, so callers that
// accept null must test for it first.
Fault read_string(const JsonValue& value, std::string path, std::string& out) {
  const auto* text = std::get_if<std::string>(&value.v);
  if (text == nullptr) return wrong_type(std::move(path), value, kExpectString);
  out = *text;
  return std::nullopt;
}

// Only a value held as an unsigned integer passes; signed integers and doubles are refused, not
// converted.
Fault read_count(const JsonValue& value, std::string path, std::uint64_t& out) {
  if (const auto* n = std::get_if<std::uint64_t>(&value.v)) {
    out = *n;
    return std::nullopt;
  }
  return wrong_type(std::move(path), value, kExpectCount);
}

// Takes all three numeric forms the variant can hold, so a temperature written as 1 works as well
// as 1.0. Integers above 2^53 may be rounded by the conversion to double.
Fault read_number(const JsonValue& value, std::string path, std::optional<double>& out) {
  if (const auto* d = std::get_if<double>(&value.v)) {
    out = *d;
  } else if (const auto* u = std::get_if<std::uint64_t>(&value.v)) {
    out = static_cast<double>(*u);
  } else if (const auto* i = std::get_if<std::int64_t>(&value.v)) {
    out = static_cast<double>(*i);
  } else {
    return wrong_type(std::move(path), value, kExpectNumber);
  }
  return std::nullopt;
}

// Declared ahead because the readers are mutually recursive: read_blocks calls read_block, which
// calls read_tool_result, which calls read_blocks for the nested content.
Fault read_blocks(const JsonValue& value, const std::string& path, std::vector<MessagesBlock>& out);

// Both source forms end up in the single image_url string, so later code need not know which one
// the client sent. The source's "type" is read first because it decides which other fields are
// required.
Fault read_image(const JsonValue& block, const std::string& path, MessagesBlock& out) {
  const JsonValue* source = nullptr;
  if (auto bad = need(block, path, "source", source)) return bad;
  const auto source_path = child(path, "source");
  if (!std::holds_alternative<JsonObject>(source->v)) return wrong_type(source_path, *source, kExpectObject);
  std::string type;
  // Reused for each lookup below; every need() call must succeed before it is dereferenced again.
  const JsonValue* field = nullptr;
  if (auto bad = need(*source, source_path, "type", field)) return bad;
  if (auto bad = read_string(*field, child(source_path, "type"), type)) return bad;
  if (type == "url") {
    if (auto bad = need(*source, source_path, "url", field)) return bad;
    return read_string(*field, child(source_path, "url"), out.image_url);
  }
  if (type != "base64") {
    return Bad{child(source_path, "type"), serde_text::unknown_variant(type, kSources)};
  }
  std::string media_type;
  std::string data;
  if (auto bad = need(*source, source_path, "media_type", field)) return bad;
  if (auto bad = read_string(*field, child(source_path, "media_type"), media_type)) return bad;
  if (auto bad = need(*source, source_path, "data", field)) return bad;
  if (auto bad = read_string(*field, child(source_path, "data"), data)) return bad;
  // For example, media type "image/png" with data "AAAA" becomes "data:image/png;base64,AAAA". The
  // data is copied as it came, without being decoded here.
  out.image_url = "data:" + media_type + ";base64," + data;
  return std::nullopt;
}

// Only tool_use_id is required. An absent or null "content" leaves the result list empty, while a
// string or a list goes through read_blocks, so a nested fault gets a path such as
// "messages[1].content[0].content[2]".
Fault read_tool_result(const JsonValue& block, const std::string& path, MessagesBlock& out) {
  const JsonValue* field = nullptr;
  if (auto bad = need(block, path, "tool_use_id", field)) return bad;
  if (auto bad = read_string(*field, child(path, "tool_use_id"), out.id)) return bad;
  if (const auto* error = member(block, "is_error")) {
    const auto* flag = std::get_if<bool>(&error->v);
    // Null counts as false; any other non-boolean is a fault.
    if (flag == nullptr && !std::holds_alternative<std::nullptr_t>(error->v)) {
      return wrong_type(child(path, "is_error"), *error, kExpectBool);
    }
    out.is_error = flag != nullptr && *flag;
  }
  const auto* content = member(block, "content");
  if (content == nullptr || std::holds_alternative<std::nullptr_t>(content->v)) return std::nullopt;
  return read_blocks(*content, child(path, "content"), out.result);
}

// Reads "type" first and lets it choose the required fields. The kind is set before those fields
// are read, so a block that faults may be half filled; that does no harm because decode_with drops
// the whole request on any fault.
Fault read_block(const JsonValue& value, const std::string& path, MessagesBlock& out) {
  if (!std::holds_alternative<JsonObject>(value.v)) return wrong_type(path, value, kExpectObject);
  const JsonValue* field = nullptr;
  std::string type;
  if (auto bad = need(value, path, "type", field)) return bad;
  if (auto bad = read_string(*field, child(path, "type"), type)) return bad;
  if (type == "text") {
    out.kind = BlockKind::Text;
    if (auto bad = need(value, path, "text", field)) return bad;
    return read_string(*field, child(path, "text"), out.text);
  }
  if (type == "image") {
    out.kind = BlockKind::Image;
    return read_image(value, path, out);
  }
  if (type == "tool_use") {
    out.kind = BlockKind::ToolUse;
    if (auto bad = need(value, path, "id", field)) return bad;
    if (auto bad = read_string(*field, child(path, "id"), out.id)) return bad;
    if (auto bad = need(value, path, "name", field)) return bad;
    if (auto bad = read_string(*field, child(path, "name"), out.name)) return bad;
    if (const auto* input = member(value, "input")) out.input = *input;
    // A null input becomes an empty object, so a call without arguments reads as {} later on.
    // Values of other types are kept as they are.
    if (std::holds_alternative<std::nullptr_t>(out.input.v)) out.input.v = JsonObject{};
    return std::nullopt;
  }
  if (type == "tool_result") {
    out.kind = BlockKind::ToolResult;
    return read_tool_result(value, path, out);
  }
  // thinking, documents, server tool blocks: no chat form; kept out of the translation.
  out.kind = BlockKind::Other;
  // An unknown type is not a fault: the block stays in the list with kind Other, which keeps the
  // indexes in line with the client's array. Only its "type" has been checked.
  return std::nullopt;
}

// A string is one text block.
Fault read_blocks(const JsonValue& value, const std::string& path, std::vector<MessagesBlock>& out) {
  // The string form yields one Text block, even when the string is empty; an empty array yields no
  // blocks.
  if (const auto* text = std::get_if<std::string>(&value.v)) {
    out.push_back(MessagesBlock{BlockKind::Text, *text});
    return std::nullopt;
  }
  const auto* items = std::get_if<JsonArray>(&value.v);
  if (items == nullptr) return wrong_type(path, value, kExpectContent);
  out.reserve(items->size());
  for (std::size_t i = 0; i < items->size(); ++i) {
    // The new element is filled in place. The reference stays valid through the call because
    // nested content goes into the element's own result vector, not into `out`.
    if (auto bad = read_block((*items)[i], item(path, i), out.emplace_back())) return bad;
  }
  return std::nullopt;
}

// A system entry carries instructions only: text blocks (cache_control and
// other block options allowed, not kept).
Fault only_text(const std::vector<MessagesBlock>& blocks, const std::string& path) {
  // Runs after read_blocks has accepted the content, so a block that is not text must have come
  // from a JSON object; that is why the message can say a map was found without looking at the
  // value again.
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i].kind != BlockKind::Text) {
      return Bad{item(path, i), serde_text::invalid_type(serde_text::kUnexpectedMap, kExpectSystem)};
    }
  }
  return std::nullopt;
}

// The role is settled before the content is read, so a turn with both a bad role and bad content
// reports the role.
Fault read_turn(const JsonValue& value, const std::string& path, MessagesTurn& out) {
  if (!std::holds_alternative<JsonObject>(value.v)) return wrong_type(path, value, kExpectObject);
  const JsonValue* field = nullptr;
  std::string role;
  if (auto bad = need(value, path, "role", field)) return bad;
  if (auto bad = read_string(*field, child(path, "role"), role)) return bad;
  if (role == "user") {
    out.role = MessageRole::User;
  } else if (role == "assistant") {
    out.role = MessageRole::Assistant;
  } else if (role == "system") {
    out.role = MessageRole::System;
  } else {
    return Bad{child(path, "role"), serde_text::unknown_variant(role, kRoles)};
  }
  if (auto bad = need(value, path, "content", field)) return bad;
  const auto content_path = child(path, "content");
  if (auto bad = read_blocks(*field, content_path, out.blocks)) return bad;
  // User and assistant turns may hold blocks of any kind; the text-only rule applies to system
  // turns alone.
  if (out.role == MessageRole::System) return only_text(out.blocks, content_path);
  return std::nullopt;
}

// An empty array is accepted and gives no turns. Reading stops at the first bad turn, whose index
// appears in the path.
Fault read_messages(const JsonValue& value, std::vector<MessagesTurn>& out) {
  const auto* items = std::get_if<JsonArray>(&value.v);
  if (items == nullptr) return wrong_type("messages", value, kExpectArray);
  out.reserve(items->size());
  for (std::size_t i = 0; i < items->size(); ++i) {
    if (auto bad = read_turn((*items)[i], item("messages", i), out.emplace_back())) return bad;
  }
  return std::nullopt;
}

// cache_control and other block options have no place in one system message.
Fault read_system(const JsonValue& value, std::optional<std::string>& out) {
  // Null is treated like an absent field and leaves `out` unset. An empty array, by contrast, sets
  // it to an empty string.
  if (std::holds_alternative<std::nullptr_t>(value.v)) return std::nullopt;
  std::vector<MessagesBlock> blocks;
  if (auto bad = read_blocks(value, "system", blocks)) return bad;
  std::string joined;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i].kind != BlockKind::Text) {
      return Bad{item("system", i), serde_text::invalid_type(serde_text::kUnexpectedMap, kExpectSystem)};
    }
    // The separator goes between blocks only: "a" and "b" give "a\nb", and a single block is kept
    // unchanged.
    if (i > 0) joined.append(kSystemJoin);
    joined.append(blocks[i].text);
  }
  out = std::move(joined);
  return std::nullopt;
}

// Only "name" is required. A null description counts as absent, but an "input_schema" that is
// present is copied whatever its type, so a null schema leaves the optional set and holding null.
Fault read_tool(const JsonValue& value, const std::string& path, MessagesTool& out) {
  if (!std::holds_alternative<JsonObject>(value.v)) return wrong_type(path, value, kExpectObject);
  const JsonValue* field = nullptr;
  if (auto bad = need(value, path, "name", field)) return bad;
  if (auto bad = read_string(*field, child(path, "name"), out.name)) return bad;
  if (const auto* description = member(value, "description")) {
    if (!std::holds_alternative<std::nullptr_t>(description->v)) {
      if (auto bad = read_string(*description, child(path, "description"), out.description.emplace())) return bad;
    }
  }
  if (const auto* schema = member(value, "input_schema")) out.input_schema = *schema;
  return std::nullopt;
}

Fault read_tools(const JsonValue& value, std::optional<std::vector<MessagesTool>>& out) {
  if (std::holds_alternative<std::nullptr_t>(value.v)) return std::nullopt;
  const auto* items = std::get_if<JsonArray>(&value.v);
  if (items == nullptr) return wrong_type("tools", value, kExpectArray);
  // Set before the loop, so "tools": [] gives an empty list, distinct from the unset optional that
  // null or a missing field leaves.
  auto& tools = out.emplace();
  for (std::size_t i = 0; i < items->size(); ++i) {
    if (auto bad = read_tool((*items)[i], item("tools", i), tools.emplace_back())) return bad;
  }
  return std::nullopt;
}

// "name" is required for the "tool" type only; with the other types it is not looked at and
// choice.name stays empty.
Fault read_tool_choice(const JsonValue& value, std::optional<MessagesToolChoice>& out) {
  if (std::holds_alternative<std::nullptr_t>(value.v)) return std::nullopt;
  if (!std::holds_alternative<JsonObject>(value.v)) return wrong_type("tool_choice", value, kExpectObject);
  const JsonValue* field = nullptr;
  std::string type;
  if (auto bad = need(value, "tool_choice", "type", field)) return bad;
  if (auto bad = read_string(*field, "tool_choice.type", type)) return bad;
  // The optional is already set when the type turns out to be unknown, but the fault then discards
  // the request that holds it.
  auto& choice = out.emplace();
  if (type == "auto") {
    choice.kind = ToolChoiceKind::Auto;
  } else if (type == "any") {
    choice.kind = ToolChoiceKind::Any;
  } else if (type == "none") {
    choice.kind = ToolChoiceKind::None;
  } else if (type == "tool") {
    choice.kind = ToolChoiceKind::Tool;
    if (auto bad = need(value, "tool_choice", "name", field)) return bad;
    if (auto bad = read_string(*field, "tool_choice.name", choice.name)) return bad;
  } else {
    return Bad{"tool_choice.type", serde_text::unknown_variant(type, kChoices)};
  }
  if (const auto* flag = member(value, "disable_parallel_tool_use")) {
    const auto* on = std::get_if<bool>(&flag->v);
    // A value that is not a boolean counts as false here and raises no fault, unlike "stream" in
    // read_request.
    choice.disable_parallel_tool_use = on != nullptr && *on;
  }
  return std::nullopt;
}

// Null or an empty array both leave the list empty. Each entry must be a string; a bad second one
// is reported as "stop_sequences[1]".
Fault read_stop(const JsonValue& value, std::vector<std::string>& out) {
  if (std::holds_alternative<std::nullptr_t>(value.v)) return std::nullopt;
  const auto* items = std::get_if<JsonArray>(&value.v);
  if (items == nullptr) return wrong_type("stop_sequences", value, kExpectArray);
  for (std::size_t i = 0; i < items->size(); ++i) {
    if (auto bad = read_string((*items)[i], item("stop_sequences", i), out.emplace_back())) return bad;
  }
  return std::nullopt;
}

// Absent and null both leave `out` unset, so callers can tell a value the client gave from none.
// Only the type is judged, not the range.
Fault read_optional_number(const JsonValue& root, std::string_view key, std::optional<double>& out) {
  const auto* value = member(root, key);
  if (value == nullptr || std::holds_alternative<std::nullptr_t>(value->v)) return std::nullopt;
  return read_number(*value, std::string(key), out);
}

// The parts both requests share: model, messages, system and tools.
Fault read_prompt(const JsonValue& root, MessagesRequest& out) {
  // Fields are read in a fixed order, which decides the fault reported when several are wrong: a
  // body lacking "model" with a malformed "tools" names the missing model.
  const JsonValue* field = nullptr;
  if (auto bad = need(root, "", "model", field)) return bad;
  if (auto bad = read_string(*field, "model", out.model)) return bad;
  if (auto bad = need(root, "", "messages", field)) return bad;
  if (auto bad = read_messages(*field, out.messages)) return bad;
  if (const auto* system = member(root, "system")) {
    if (auto bad = read_system(*system, out.system)) return bad;
  }
  if (const auto* tools = member(root, "tools")) {
    if (auto bad = read_tools(*tools, out.tools)) return bad;
  }
  if (const auto* choice = member(root, "tool_choice")) {
    if (auto bad = read_tool_choice(*choice, out.tool_choice)) return bad;
  }
  return std::nullopt;
}

// Runs read_prompt first, so faults in the shared fields are reported ahead of those in max_tokens
// or the sampling options. Zero passes for max_tokens, as read_count sets no lower bound above it.
Fault read_request(const JsonValue& root, MessagesRequest& out) {
  if (auto bad = read_prompt(root, out)) return bad;
  const JsonValue* field = nullptr;
  if (auto bad = need(root, "", "max_tokens", field)) return bad;
  if (auto bad = read_count(*field, "max_tokens", out.max_tokens)) return bad;
  if (const auto* stop = member(root, "stop_sequences")) {
    if (auto bad = read_stop(*stop, out.stop_sequences)) return bad;
  }
  if (auto bad = read_optional_number(root, "temperature", out.temperature)) return bad;
  if (auto bad = read_optional_number(root, "top_p", out.top_p)) return bad;
  if (const auto* stream = member(root, "stream")) {
    const auto* on = std::get_if<bool>(&stream->v);
    // Null is read as false, the same as leaving the field out.
    if (on == nullptr && !std::holds_alternative<std::nullptr_t>(stream->v)) {
      return wrong_type("stream", *stream, kExpectBool);
    }
    out.stream = on != nullptr && *on;
  }
  return std::nullopt;
}

// Shared frame of both decoders: parse, require an object at the root, then run the given reader.
// `read` must take the root value and the request to fill, and return an empty Fault on success.
template <class Read>
Expected<MessagesRequest, DecodeError> decode_with(std::string_view json, Read read) {
  auto parsed = parse_json(json);
  // A parse failure is handed on as parse_json built it; only faults of shape are given the Data
  // kind below.
  if (!parsed) return unexpected(std::move(parsed).error());
  MessagesRequest request;
  Fault bad;
  if (!std::holds_alternative<JsonObject>(parsed->v)) {
    // The path is empty because the fault lies with the body as a whole.
    bad = wrong_type("", *parsed, kExpectObject);
  } else {
    bad = read(*parsed, request);
  }
  // An empty Fault means success. Otherwise the partly filled request is dropped and only the
  // fault's path and message go out.
  if (!bad) return request;
  DecodeError error;
  error.kind = DecodeError::Kind::Data;
  error.path = std::move(bad->path);
  error.message = std::move(bad->message);
  return unexpected(std::move(error));
}

}  // namespace

Expected<MessagesRequest, DecodeError> decode_messages_request(std::string_view json) {
  return decode_with(json, read_request);
}

Expected<MessagesRequest, DecodeError> decode_count_tokens_request(std::string_view json) {
  // Stops after the shared fields, so max_tokens, stop sequences, sampling options and stream keep
  // their defaults and are not checked, even when the body holds them with a wrong type.
  return decode_with(json, read_prompt);
}

}  // namespace qf::types
