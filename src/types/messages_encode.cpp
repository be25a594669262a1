// MessagesAnswer, error documents and stream events → compact JSON.

#include "types/json_write.hpp"
#include "types/messages.hpp"

namespace qf::types {
namespace {

// Together these frame one event. The data prefix starts with the newline that ends the event
// line, and the end marker closes the data line and adds the blank line that completes the event.
constexpr std::string_view kEventPrefix = "event: ";
constexpr std::string_view kDataPrefix = "\ndata: ";
constexpr std::string_view kEventEnd = "\n\n";

// Writes the name without escaping, so it must be a plain literal as in the calls here. No comma
// is added by this or the field helpers built on it; callers place them.
void key(std::string& out, std::string_view name) {
  out.push_back('"');
  out.append(name);
  out.append("\":");
}

void string_field(std::string& out, std::string_view name, std::string_view value) {
  key(out, name);
  // Escaping also keeps stream events whole: a newline in the value becomes \n in the JSON, so the
  // data stays on one line.
  append_json_string(value, out);
}

void count_field(std::string& out, std::string_view name, std::uint64_t value) {
  key(out, name);
  append_json_number(value, out);
}

void usage(std::string& out, const MessagesUsage& usage) {
  key(out, "usage");
  out.push_back('{');
  count_field(out, "input_tokens", usage.input_tokens);
  out.push_back(',');
  count_field(out, "output_tokens", usage.output_tokens);
  out.push_back('}');
}

// Every kind other than ToolUse takes the text branch, so the caller should pass only Text and
// ToolUse blocks.
void block(std::string& out, const MessagesBlock& block) {
  out.push_back('{');
  if (block.kind == BlockKind::ToolUse) {
    string_field(out, "type", "tool_use");
    out.push_back(',');
    string_field(out, "id", block.id);
    out.push_back(',');
    string_field(out, "name", block.name);
    out.push_back(',');
    key(out, "input");
    // The input is written as JSON in its own right, not as a quoted string, unlike the fragments
    // in input_json_delta.
    append_json(block.input, out);
  } else {
    string_field(out, "type", "text");
    out.push_back(',');
    string_field(out, "text", block.text);
  }
  out.push_back('}');
}

// "event: <type>\ndata: {"type":"<type>"," — the caller writes the rest of the object.
void open_event(std::string& out, std::string_view type) {
  out.append(kEventPrefix).append(type).append(kDataPrefix);
  out.push_back('{');
  // No comma follows the type, so whatever a caller adds must begin with one. message_stop adds
  // nothing and yields {"type":"message_stop"}.
  string_field(out, "type", type);
}

// Closes only the object opened by open_event; nested objects must be closed before this call.
void close_event(std::string& out) {
  out.push_back('}');
  out.append(kEventEnd);
}

// Brings its own leading comma because it directly follows the type.
void index_field(std::string& out, std::size_t index) {
  out.push_back(',');
  count_field(out, "index", index);
}

}  // namespace

std::string encode_messages_answer(const MessagesAnswer& answer) {
  std::string out = "{";
  string_field(out, "id", answer.id);
  out.append(",\"type\":\"message\",\"role\":\"assistant\",");
  string_field(out, "model", answer.model);
  out.append(",\"content\":[");
  for (std::size_t i = 0; i < answer.content.size(); ++i) {
    // Commas go between blocks only, so an answer without content gives "content":[].
    if (i > 0) out.push_back(',');
    block(out, answer.content[i]);
  }
  out.append("],");
  string_field(out, "stop_reason", answer.stop_reason);
  out.append(",\"stop_sequence\":null,");
  usage(out, answer.usage);
  out.push_back('}');
  return out;
}

std::string encode_messages_error(std::string_view type, std::string_view message) {
  std::string out = "{\"type\":\"error\",\"error\":{";
  string_field(out, "type", type);
  out.push_back(',');
  string_field(out, "message", message);
  out.append("}}");
  return out;
}

std::string encode_token_count(std::uint64_t input_tokens) {
  std::string out = "{";
  count_field(out, "input_tokens", input_tokens);
  out.push_back('}');
  return out;
}

namespace sse {

void message_start(std::string& out, std::string_view id, std::string_view model, std::uint64_t input_tokens) {
  open_event(out, "message_start");
  out.append(",\"message\":{");
  string_field(out, "id", id);
  out.append(",\"type\":\"message\",\"role\":\"assistant\",");
  string_field(out, "model", model);
  out.append(",\"content\":[],\"stop_reason\":null,\"stop_sequence\":null,");
  // No output has been counted when the stream opens, so output_tokens starts at 0; message_delta
  // carries the later usage.
  usage(out, MessagesUsage{input_tokens, 0});
  // Ends the inner "message" object; close_event then ends the outer one.
  out.push_back('}');
  close_event(out);
}

void text_block_start(std::string& out, std::size_t index) {
  open_event(out, "content_block_start");
  index_field(out, index);
  out.append(",\"content_block\":{\"type\":\"text\",\"text\":\"\"}");
  close_event(out);
}

void tool_block_start(std::string& out, std::size_t index, std::string_view id, std::string_view name) {
  open_event(out, "content_block_start");
  index_field(out, index);
  out.append(",\"content_block\":{\"type\":\"tool_use\",");
  string_field(out, "id", id);
  out.push_back(',');
  string_field(out, "name", name);
  // The block opens with an empty input, and the arguments follow as input_json_delta events with
  // the same index.
  out.append(",\"input\":{}}");
  close_event(out);
}

void text_delta(std::string& out, std::size_t index, std::string_view text) {
  open_event(out, "content_block_delta");
  index_field(out, index);
  out.append(",\"delta\":{\"type\":\"text_delta\",");
  string_field(out, "text", text);
  out.push_back('}');
  close_event(out);
}

void input_json_delta(std::string& out, std::size_t index, std::string_view partial_json) {
  open_event(out, "content_block_delta");
  index_field(out, index);
  out.append(",\"delta\":{\"type\":\"input_json_delta\",");
  // The fragment need not be valid JSON by itself, so it travels as an escaped string: {"a": is
  // sent as "{\"a\":".
  string_field(out, "partial_json", partial_json);
  out.push_back('}');
  close_event(out);
}

void block_stop(std::string& out, std::size_t index) {
  open_event(out, "content_block_stop");
  index_field(out, index);
  close_event(out);
}

// The parameter is named counts because one named usage would hide the helper called below.
void message_delta(std::string& out, std::string_view stop_reason, const MessagesUsage& counts) {
  open_event(out, "message_delta");
  out.append(",\"delta\":{");
  string_field(out, "stop_reason", stop_reason);
  // The brace ends "delta" here, which makes "usage" its sibling rather than its member.
  out.append(",\"stop_sequence\":null},");
  usage(out, counts);
  close_event(out);
}

void message_stop(std::string& out) {
  open_event(out, "message_stop");
  close_event(out);
}

// Carries the same error object as encode_messages_error, framed as an event so that it can be
// sent inside a stream.
void error(std::string& out, std::string_view type, std::string_view message) {
  open_event(out, "error");
  out.append(",\"error\":{");
  string_field(out, "type", type);
  out.push_back(',');
  string_field(out, "message", message);
  out.push_back('}');
  close_event(out);
}

}  // namespace sse

}  // namespace qf::types
