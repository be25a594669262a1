#pragma once
// The chat completion request records, their JSON decoding and encoding, and
// the text view of message content.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error/expected.hpp"
#include "types/json_value.hpp"

namespace qf::types {

// Unknown keys of a request or message, in document order (a repeated
// unknown key keeps its last value).
using ExtraMap = std::vector<std::pair<std::string, JsonValue>>;

// Developer is the system prompt of reasoning models; servers that know no
// such role get it as System.
enum class MessageRole { System, User, Assistant, Tool, Developer };
std::string_view role_name(MessageRole role);
// The role as it is written for the local server (Developer as System).
MessageRole local_role(MessageRole role);

// Every nested record keeps its unknown keys in `extra` and writes them after
// its own, so options such as `strict` or `cache_control` reach the upstream.
struct ImageUrl {
  std::string url;
  std::optional<std::string> detail;
  ExtraMap extra{};
};

struct TextPart {
  std::string text;
  ExtraMap extra{};
};

struct ImagePart {
  ImageUrl image_url;
  ExtraMap extra{};
};

// A part of any other type (input_audio, file, ...): the whole object in the
// order received, "type" included; it holds no text.
struct OtherPart {
  ExtraMap members{};
};

struct ContentPart {
  using Text = TextPart;
  using Image = ImagePart;
  using Other = OtherPart;
  std::variant<Text, Image, Other> v;
};

struct MessageContent {
  // Text form (a JSON string) or parts form (a JSON array of ContentPart).
  std::variant<std::string, std::vector<ContentPart>> v;

  // Text parts joined with "\n"; images skipped.
  std::string text_content() const;
  // Case-sensitive substring test on text_content(); an empty pattern matches.
  bool contains(std::string_view pattern) const;
  // Byte length of text_content() without building it.
  std::size_t text_length() const;
};

struct ToolCallFunction {
  std::string name;
  std::string arguments;
  ExtraMap extra{};
};

struct ToolCall {
  std::string id;
  std::string type;
  ToolCallFunction function;
  ExtraMap extra{};
};

// An assistant message that carries tool calls may send its content as null
// or leave it out; it is written back the same way.
enum class ContentPresence { Given, Null, Absent };

struct ChatMessage {
  MessageRole role = MessageRole::User;
  MessageContent content;  // empty text unless `presence` is Given
  ContentPresence presence = ContentPresence::Given;
  std::optional<std::string> name;
  std::optional<std::string> tool_call_id;
  std::optional<std::vector<ToolCall>> tool_calls;
  ExtraMap extra{};
};

struct ToolFunction {
  std::string name;
  std::optional<std::string> description;
  std::optional<JsonValue> parameters;  // a JSON null given is kept as null
  ExtraMap extra{};
};

struct Tool {
  std::string type;
  ToolFunction function;
  ExtraMap extra{};
};

struct ToolChoiceFunction {
  std::string name;
  ExtraMap extra{};
};

struct ToolChoiceObject {
  std::string type;
  ToolChoiceFunction function;
  ExtraMap extra{};
};

struct ToolChoice {
  std::variant<std::string, ToolChoiceObject> v;
};

struct StreamOptions {
  bool include_usage = false;
  ExtraMap extra{};
};

struct ChatCompletionRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::uint32_t> max_tokens;
  std::optional<bool> stream;
  std::optional<StreamOptions> stream_options;
  std::optional<std::vector<Tool>> tools;
  std::optional<ToolChoice> tool_choice;
  std::optional<std::vector<std::string>> stop;
  ExtraMap extra{};
};

// Why a body did not decode. Syntax: not JSON at all (the intake answers
// 400). Data: JSON that does not fit the records (422).
struct DecodeError {
  enum class Kind { Syntax, Data };
  Kind kind = Kind::Data;
  std::string message;  // e.g. "missing field `model`"
  std::string path;     // e.g. "messages[2].content"; empty at the top level
  // Where the reader stood: the last byte of an offending scalar, string or
  // untagged value, the opening bracket of a container of the wrong type,
  // the closing brace of an object missing a field, the closing quote of a
  // duplicate key, the offending byte of a syntax fault. 1-based; column 0
  // only at the very start of a line (an empty body, EOF after a newline).
  std::size_t line = 0;
  std::size_t column = 0;
  // The detail the intake shows: "{path}: {message} at line {line} column {column}"
  // (without "{path}: " when the path is empty).
  std::string display() const;
};

// Any byte sequence gives a request or an error; nothing is thrown.
Expected<ChatCompletionRequest, DecodeError> decode_request(std::string_view json);
// Same result; reserves parser padding in `json`'s capacity (its content is
// unchanged) instead of copying the text.
Expected<ChatCompletionRequest, DecodeError> decode_request(std::string& json);
std::string encode_request(const ChatCompletionRequest& request);
// Appends the encoding to `out` (avoids a copy on hot paths).
void encode_request(const ChatCompletionRequest& request, std::string& out);
// The encoding for the local server: roles as local_role() gives them.
void encode_local_request(const ChatCompletionRequest& request, std::string& out);

}  // namespace qf::types
