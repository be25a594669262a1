#pragma once
// The Anthropic Messages wire model: the request as the service reads it,
// the answer it writes, and the event-stream events of a streamed answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/expected.hpp"
#include "types/chat.hpp"
#include "types/json_value.hpp"

namespace qf::types {

enum class BlockKind { Text, Image, ToolUse, ToolResult, Other };

// One content block. Only the members of its kind are filled.
struct MessagesBlock {
  BlockKind kind = BlockKind::Other;
  std::string text{};       // Text
  std::string image_url{};  // Image: the URL, or a data: URL for base64 data
  std::string id{};         // ToolUse: its id; ToolResult: the tool_use_id answered
  std::string name{};       // ToolUse
  JsonValue input{};        // ToolUse
  // ToolResult: its content as blocks (a string becomes one text block).
  std::vector<MessagesBlock> result{};
  bool is_error = false;  // ToolResult
};

struct MessagesTurn {
  // User, Assistant, or System: agents put instructions between the turns
  // (text blocks only).
  MessageRole role = MessageRole::User;
  std::vector<MessagesBlock> blocks{};   // a string content is one text block
};

struct MessagesTool {
  std::string name;
  std::optional<std::string> description{};
  std::optional<JsonValue> input_schema{};
};

enum class ToolChoiceKind { Auto, Any, Tool, None };

struct MessagesToolChoice {
  ToolChoiceKind kind = ToolChoiceKind::Auto;
  std::string name{};  // Tool
  bool disable_parallel_tool_use = false;
};

struct MessagesRequest {
  std::string model;
  std::vector<MessagesTurn> messages{};
  std::uint64_t max_tokens = 0;
  std::optional<std::string> system{};  // text blocks joined with "\n"
  std::vector<std::string> stop_sequences{};
  std::optional<double> temperature{};
  std::optional<double> top_p{};
  bool stream = false;
  std::optional<std::vector<MessagesTool>> tools{};
  std::optional<MessagesToolChoice> tool_choice{};
};

// A body that is not JSON is a Syntax error; JSON that is not a Messages
// request is a Data error whose path names the field.
Expected<MessagesRequest, DecodeError> decode_messages_request(std::string_view json);

// What count_tokens needs: the prompt's text without the checks of a full request.
Expected<MessagesRequest, DecodeError> decode_count_tokens_request(std::string_view json);

struct MessagesUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
};

struct MessagesAnswer {
  std::string id;
  std::string model;
  std::vector<MessagesBlock> content{};  // Text and ToolUse blocks
  std::string stop_reason;
  MessagesUsage usage{};
};

std::string encode_messages_answer(const MessagesAnswer& answer);

// {"type":"error","error":{"type":...,"message":...}}
std::string encode_messages_error(std::string_view type, std::string_view message);

// {"input_tokens":N}
std::string encode_token_count(std::uint64_t input_tokens);

// Event-stream events, each "event: <type>\ndata: <json>\n\n" with the same
// "type" in the data, appended to `out`.
namespace sse {
void message_start(std::string& out, std::string_view id, std::string_view model, std::uint64_t input_tokens);
void text_block_start(std::string& out, std::size_t index);
void tool_block_start(std::string& out, std::size_t index, std::string_view id, std::string_view name);
void text_delta(std::string& out, std::size_t index, std::string_view text);
void input_json_delta(std::string& out, std::size_t index, std::string_view partial_json);
void block_stop(std::string& out, std::size_t index);
void message_delta(std::string& out, std::string_view stop_reason, const MessagesUsage& usage);
void message_stop(std::string& out);
void error(std::string& out, std::string_view type, std::string_view message);
}  // namespace sse

}  // namespace qf::types
