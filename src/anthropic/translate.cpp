/*
 * Converts whole requests from the Messages protocol to chat completions, and whole answers back.
 * The turns of a request go in order through the `add_*` helpers, which append to one message
 * list, so a single turn can become several chat messages. An answer is read from raw JSON, using
 * the first choice only, and rebuilt as text followed by tool calls. Token counts are estimated
 * from byte lengths. The stop reason, message id and byte-to-token functions are shared with the
 * stream writer, so both kinds of answer follow the same rules.
 */
#include "anthropic/translate.hpp"

#include <atomic>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "types/json_parse.hpp"
#include "types/json_write.hpp"

namespace qf::anthropic {
namespace {

using types::BlockKind;
using types::ChatMessage;
using types::MessageRole;
using types::MessagesBlock;

constexpr std::string_view kFunction = "function";
constexpr std::string_view kChoiceAuto = "auto";
constexpr std::string_view kChoiceRequired = "required";
constexpr std::string_view kChoiceNone = "none";
constexpr std::string_view kParallelToolCalls = "parallel_tool_calls";
constexpr std::string_view kResultJoin = "\n";
// As the top-level system blocks are joined.
constexpr std::string_view kSystemJoin = "\n";
constexpr std::string_view kMessageIdPrefix = "msg_";
constexpr std::string_view kToolIdPrefix = "toolu_";

constexpr std::string_view kEndTurn = "end_turn";
constexpr std::string_view kMaxTokens = "max_tokens";
constexpr std::string_view kToolUse = "tool_use";
constexpr std::string_view kRefusal = "refusal";

types::ContentPart text_part(std::string text) { return {types::TextPart{std::move(text)}}; }

types::ContentPart image_part(std::string url) {
  types::ImagePart image;
  image.image_url.url = std::move(url);
  return {std::move(image)};
}

// One text block stays a plain string; anything else becomes parts.
types::MessageContent content_of(const std::vector<const MessagesBlock*>& blocks) {
  if (blocks.size() == 1 && blocks.front()->kind == BlockKind::Text) return {blocks.front()->text};
  std::vector<types::ContentPart> parts;
  parts.reserve(blocks.size());
  for (const auto* block : blocks) {
    // Order is kept between text and images; blocks of other kinds add no part.
    if (block->kind == BlockKind::Text) parts.push_back(text_part(block->text));
    if (block->kind == BlockKind::Image) parts.push_back(image_part(block->image_url));
  }
  return {std::move(parts)};
}

// Text-only results collapse to one string; a missing result is "".
types::MessageContent result_content(const MessagesBlock& result) {
  // A single image is enough to switch the whole result to parts.
  bool text_only = true;
  for (const auto& block : result.result) text_only = text_only && block.kind != BlockKind::Image;
  if (!text_only) {
    std::vector<const MessagesBlock*> blocks;
    for (const auto& block : result.result) blocks.push_back(&block);
    return content_of(blocks);
  }
  std::string text;
  bool first = true;
  for (const auto& block : result.result) {
    if (block.kind != BlockKind::Text) continue;
    // The separator goes between texts only: "a" and "b" become "a", a line break, "b". Blocks of
    // other kinds are skipped and leave no extra break.
    if (!first) text.append(kResultJoin);
    text.append(block.text);
    first = false;
  }
  return {std::move(text)};
}

types::ToolCall tool_call(const MessagesBlock& block) {
  types::ToolCall call;
  call.id = block.id;
  call.type = kFunction;
  call.function.name = block.name;
  // Chat carries the arguments as JSON text where Messages has a JSON value; `tool_input` does the
  // reverse for answers.
  call.function.arguments = types::to_json(block.input);
  return call;
}

// Makes exactly one chat message per turn. Text and calls live in separate fields there, so their
// relative order is lost, and texts are joined without a separator. Blocks of other kinds are left
// out.
void add_assistant(const types::MessagesTurn& turn, std::vector<ChatMessage>& out) {
  ChatMessage message;
  message.role = MessageRole::Assistant;
  std::string text;
  std::vector<types::ToolCall> calls;
  for (const auto& block : turn.blocks) {
    if (block.kind == BlockKind::Text) text.append(block.text);
    if (block.kind == BlockKind::ToolUse) calls.push_back(tool_call(block));
  }
  message.content = {std::move(text)};
  // Left unset for a turn without calls, instead of being sent as an empty list.
  if (!calls.empty()) message.tool_calls = std::move(calls);
  out.push_back(std::move(message));
}

// Instructions given between the turns stay a system message in their place:
// OpenAI-style servers take system messages anywhere.
void add_system(const types::MessagesTurn& turn, std::vector<ChatMessage>& out) {
  std::string text;
  for (std::size_t i = 0; i < turn.blocks.size(); ++i) {
    if (i > 0) text.append(kSystemJoin);
    text.append(turn.blocks[i].text);
  }
  ChatMessage message;
  message.role = MessageRole::System;
  message.content = {std::move(text)};
  out.push_back(std::move(message));
}

// Tool results first, as tool messages right after the assistant's calls,
// then the user's other blocks when there are any.
void add_user(const types::MessagesTurn& turn, std::vector<ChatMessage>& out) {
  // Points into `turn`, which outlives the list. For example, a turn of text, image and one tool
  // result yields two messages: the tool message, then a user message with two parts.
  std::vector<const MessagesBlock*> others;
  for (const auto& block : turn.blocks) {
    if (block.kind == BlockKind::ToolResult) {
      ChatMessage result;
      result.role = MessageRole::Tool;
      // In a tool result block, `id` names the call being answered, and the chat server matches
      // the result to its call by it.
      result.tool_call_id = block.id;
      result.content = result_content(block);
      out.push_back(std::move(result));
    } else if (block.kind == BlockKind::Text || block.kind == BlockKind::Image) {
      others.push_back(&block);
    }
  }
  // A turn of nothing but tool results must not add an empty user message.
  if (others.empty()) return;
  ChatMessage message;
  message.role = MessageRole::User;
  message.content = content_of(others);
  out.push_back(std::move(message));
}

std::vector<types::Tool> chat_tools(const std::vector<types::MessagesTool>& tools) {
  std::vector<types::Tool> out;
  out.reserve(tools.size());
  for (const auto& tool : tools) {
    types::Tool chat;
    chat.type = kFunction;
    chat.function.name = tool.name;
    chat.function.description = tool.description;
    // The schema is passed on unchanged, and stays unset for a tool that has none.
    if (tool.input_schema) chat.function.parameters = *tool.input_schema;
    out.push_back(std::move(chat));
  }
  return out;
}

types::ToolChoice chat_tool_choice(const types::MessagesToolChoice& choice) {
  switch (choice.kind) {
    // Both words mean that the model must call some tool of its own choosing.
    case types::ToolChoiceKind::Any: return {std::string(kChoiceRequired)};
    case types::ToolChoiceKind::None: return {std::string(kChoiceNone)};
    case types::ToolChoiceKind::Tool: {
      types::ToolChoiceObject object;
      object.type = kFunction;
      object.function.name = choice.name;
      return {std::move(object)};
    }
    // Leaves the switch for the shared return below, which also covers a value outside the enum.
    case types::ToolChoiceKind::Auto: break;
  }
  return {std::string(kChoiceAuto)};
}

std::uint32_t clamp_u32(std::uint64_t value) {
  // A plain cast would wrap: 4294967296 would turn into 0, where the clamp gives 4294967295.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

std::uint64_t count_of(const types::JsonValue* value) {
  // A missing count, or one that isn't an unsigned integer, becomes 0.
  if (value == nullptr) return 0;
  if (const auto* n = std::get_if<std::uint64_t>(&value->v)) return *n;
  return 0;
}

// The arguments text as the tool's input object; anything else is an empty input.
types::JsonValue tool_input(std::string_view arguments) {
  auto parsed = types::parse_json(arguments);
  // Valid JSON isn't enough, as a tool's input has to be an object: "[1]" parses but still gives
  // {}, as does an empty or cut-off text.
  if (parsed && std::holds_alternative<types::JsonObject>(parsed->v)) return std::move(*parsed);
  return types::JsonValue{types::JsonObject{}};
}

// Has to run after the answer's text was added: the calls go to the end of the content, and
// `to_messages_answer` looks at the last block to tell whether there are any.
void add_answer_tool_calls(const types::JsonValue& message, types::MessagesAnswer& answer) {
  const auto* calls = types::member(message, "tool_calls");
  const auto* list = calls == nullptr ? nullptr : std::get_if<types::JsonArray>(&calls->v);
  if (list == nullptr) return;
  for (const auto& call : *list) {
    const auto* function = types::member(call, "function");
    if (function == nullptr) continue;
    MessagesBlock block;
    block.kind = BlockKind::ToolUse;
    const auto* id = types::string_member(call, "id");
    // A made-up id uses the position the block is about to take, so a first call after a text
    // block becomes toolu_1.
    block.id = id != nullptr && !id->empty() ? *id : fmt::format("{}{}", kToolIdPrefix, answer.content.size());
    if (const auto* name = types::string_member(*function, "name")) block.name = *name;
    const auto* arguments = types::string_member(*function, "arguments");
    block.input = tool_input(arguments == nullptr ? std::string_view() : std::string_view(*arguments));
    answer.content.push_back(std::move(block));
  }
}

// A content given as parts keeps its text parts.
std::string answer_text(const types::JsonValue* content) {
  if (content == nullptr) return {};
  if (const auto* text = std::get_if<std::string>(&content->v)) return *text;
  // Null content, usual beside tool calls, ends up here and gives an empty string. Texts of
  // several parts are joined without a separator.
  std::string joined;
  if (const auto* parts = std::get_if<types::JsonArray>(&content->v)) {
    for (const auto& part : *parts) {
      if (const auto* text = types::string_member(part, "text")) joined.append(*text);
    }
  }
  return joined;
}

// Serializes the value just to measure it, so the cost grows with its size.
std::uint64_t json_bytes(const types::JsonValue& value) { return types::to_json(value).size(); }

std::uint64_t block_bytes(const MessagesBlock& block) {
  switch (block.kind) {
    case BlockKind::Text: return block.text.size();
    case BlockKind::ToolUse: return block.name.size() + json_bytes(block.input);
    case BlockKind::ToolResult: {
      std::uint64_t total = 0;
      // A result holds blocks of its own, so its size is the sum of theirs; images and unknown
      // kinds count as 0.
      for (const auto& inner : block.result) total += block_bytes(inner);
      return total;
    }
    case BlockKind::Image:
    case BlockKind::Other: break;
  }
  return 0;
}

}  // namespace

types::ChatCompletionRequest to_chat_request(const types::MessagesRequest& request) {
  types::ChatCompletionRequest chat;
  chat.model = request.model;
  // Added before the turns, so that the top-level system prompt is the first chat message.
  if (request.system) {
    ChatMessage system;
    system.role = MessageRole::System;
    system.content = {*request.system};
    chat.messages.push_back(std::move(system));
  }
  for (const auto& turn : request.messages) {
    if (turn.role == MessageRole::Assistant) {
      add_assistant(turn, chat.messages);
    } else if (turn.role == MessageRole::System) {
      add_system(turn, chat.messages);
    } else {
      add_user(turn, chat.messages);
    }
  }
  // The limit is the one sampling field that is always set; the optional ones below stay unset
  // when the client left them out, which leaves the choice to the upstream.
  chat.max_tokens = clamp_u32(request.max_tokens);
  if (request.temperature) chat.temperature = static_cast<float>(*request.temperature);
  if (request.top_p) chat.top_p = static_cast<float>(*request.top_p);
  // Empty lists of stop sequences or tools are treated as not given.
  if (!request.stop_sequences.empty()) chat.stop = request.stop_sequences;
  if (request.tools && !request.tools->empty()) chat.tools = chat_tools(*request.tools);
  if (request.tool_choice) {
    chat.tool_choice = chat_tool_choice(*request.tool_choice);
    // The flag arrives as part of the tool choice but is a field of its own in chat. It is written
    // only to turn parallel calls off.
    if (request.tool_choice->disable_parallel_tool_use) {
      chat.extra.emplace_back(std::string(kParallelToolCalls), types::JsonValue{false});
    }
  }
  // Stream options belong to streamed requests only, so both fields are set together.
  if (request.stream) {
    chat.stream = true;
    chat.stream_options = types::StreamOptions{true};
  }
  return chat;
}

std::optional<types::MessagesAnswer> to_messages_answer(std::string_view chat_body, std::string_view model) {
  auto parsed = types::parse_json(chat_body);
  // Nothing is returned for a body that isn't JSON, has no choices or lacks a message. A message
  // that is merely empty still counts as an answer.
  if (!parsed) return std::nullopt;
  const auto* choices = types::member(*parsed, "choices");
  const auto* list = choices == nullptr ? nullptr : std::get_if<types::JsonArray>(&choices->v);
  if (list == nullptr || list->empty()) return std::nullopt;
  const auto& choice = list->front();
  const auto* message = types::member(choice, "message");
  if (message == nullptr) return std::nullopt;

  types::MessagesAnswer answer;
  const auto* id = types::string_member(*parsed, "id");
  answer.id = message_id(id == nullptr ? std::string_view() : std::string_view(*id));
  const auto* answered_model = types::string_member(*parsed, "model");
  // The model the upstream names wins; the caller's name is the fallback.
  answer.model = answered_model != nullptr ? *answered_model : std::string(model);
  auto text = answer_text(types::member(*message, "content"));
  // Skipping empty text lets an answer made only of calls start with its tool block.
  if (!text.empty()) answer.content.push_back(MessagesBlock{BlockKind::Text, std::move(text)});
  add_answer_tool_calls(*message, answer);
  // Calls come after the text, so the last block alone tells whether there is one.
  const bool has_tool = !answer.content.empty() && answer.content.back().kind == BlockKind::ToolUse;
  // Clients read content[0]; an empty answer still gets its (empty) text block.
  if (answer.content.empty()) answer.content.push_back(MessagesBlock{BlockKind::Text});
  const auto* finish = types::string_member(choice, "finish_reason");
  // Local servers often finish a tool call with "stop"; clients would drop the call.
  answer.stop_reason = has_tool ? kToolUse : stop_reason_of(finish == nullptr ? "" : *finish);
  if (const auto* usage = types::member(*parsed, "usage")) {
    // A usage object that lacks one of the counts reports 0 for it; no estimate is made here.
    answer.usage.input_tokens = count_of(types::member(*usage, "prompt_tokens"));
    answer.usage.output_tokens = count_of(types::member(*usage, "completion_tokens"));
  }
  return answer;
}

// Anything not listed, including "stop" and the empty string of a missing reason, ends as
// end_turn.
std::string_view stop_reason_of(std::string_view finish_reason) {
  if (finish_reason == "length") return kMaxTokens;
  if (finish_reason == "tool_calls" || finish_reason == "function_call") return kToolUse;
  if (finish_reason == "content_filter") return kRefusal;
  return kEndTurn;
}

// Four bytes count as one token, rounded up: 0 bytes give 0, 1 to 4 give 1, and 5 give 2.
std::uint64_t tokens_of_bytes(std::uint64_t bytes) { return (bytes + 3) / 4; }

// Adds up all bytes before dividing, so rounding happens once. A system prompt of 10 bytes and a
// text of 7 make 17 bytes, hence 5 tokens. Roles and the tool choice are not counted.
std::uint64_t estimate_input_tokens(const types::MessagesRequest& request) {
  std::uint64_t bytes = request.system ? request.system->size() : 0;
  for (const auto& turn : request.messages) {
    for (const auto& block : turn.blocks) bytes += block_bytes(block);
  }
  if (request.tools) {
    for (const auto& tool : *request.tools) {
      bytes += tool.name.size() + (tool.description ? tool.description->size() : 0);
      if (tool.input_schema) bytes += json_bytes(*tool.input_schema);
    }
  }
  return tokens_of_bytes(bytes);
}

std::string message_id(std::string_view upstream_id) {
  // An id that already has the prefix isn't given a second one, while "chatcmpl-7" becomes
  // "msg_chatcmpl-7".
  if (upstream_id.starts_with(kMessageIdPrefix)) return std::string(upstream_id);
  if (!upstream_id.empty()) return fmt::format("{}{}", kMessageIdPrefix, upstream_id);
  // Unique within the process and unlikely to repeat across restarts.
  static std::atomic<std::uint64_t> counter{0};
  const auto now = std::chrono::system_clock::now().time_since_epoch().count();
  // `fetch_add` hands concurrent callers different numbers. Only the low 16 bits are printed, so
  // the suffix repeats after 65536 ids, and the clock value has to tell those apart.
  return fmt::format("{}{:x}{:04x}", kMessageIdPrefix, now, counter.fetch_add(1) & 0xFFFF);
}

}  // namespace qf::anthropic
