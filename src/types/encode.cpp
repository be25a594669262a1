// ChatCompletionRequest → compact JSON, keys in declaration order, absent
// optionals left out, unknown keys after the named ones.

#include "types/chat.hpp"
#include "types/json_write.hpp"

namespace qf::types {
namespace {

// Writes `"key":` with the separator the previous member needs.
class ObjectWriter {
 public:
  // The opening brace is written at once, but no destructor closes it, so close() must be called.
  // A nested writer appends to the same string and has to be closed before its parent writes
  // another key.
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  // Returns the output so that the value can be appended right behind the colon. Used as a call
  // argument, it runs before the callee writes, which puts key and value in the right order.
  std::string& key(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    append_json_string(name, out_);
    out_.push_back(':');
    return out_;
  }
  void extra(const ExtraMap& extra) {
    // Shares first_ with the named keys, so the comma is right even when the object has no named
    // key at all.
    for (const auto& [name, value] : extra) append_json(value, key(name));
  }
  void close() { out_.push_back('}'); }

 private:
  std::string& out_;
  bool first_ = true;
};

template <class T, class Write>
void write_array(const std::vector<T>& items, std::string& out, Write&& write) {
  // An empty vector gives [], so an optional list that is present but empty is still written.
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out.push_back(',');
    write(items[i], out);
  }
  out.push_back(']');
}

void write_string(const std::string& s, std::string& out) { append_json_string(s, out); }

// The type of a text or image part comes from the variant in use, as the decoder does not store
// it. For other parts it is among the members, in the place it was received.
void write_part(const ContentPart& part, std::string& out) {
  ObjectWriter w(out);
  if (const auto* text = std::get_if<ContentPart::Text>(&part.v)) {
    append_json_string("text", w.key("type"));
    append_json_string(text->text, w.key("text"));
    w.extra(text->extra);
  } else if (const auto* image = std::get_if<ContentPart::Image>(&part.v)) {
    append_json_string("image_url", w.key("type"));
    ObjectWriter inner(w.key("image_url"));
    append_json_string(image->image_url.url, inner.key("url"));
    // An empty detail is left out, whether the request omitted it or gave null.
    if (image->image_url.detail) append_json_string(*image->image_url.detail, inner.key("detail"));
    inner.extra(image->image_url.extra);
    inner.close();
    w.extra(image->extra);
  } else {
    w.extra(std::get<ContentPart::Other>(part.v).members);
  }
  w.close();
}

void write_content(const MessageContent& content, std::string& out) {
  if (const auto* text = std::get_if<std::string>(&content.v)) {
    append_json_string(*text, out);
  } else {
    write_array(std::get<std::vector<ContentPart>>(content.v), out, write_part);
  }
}

void write_tool_call(const ToolCall& call, std::string& out) {
  ObjectWriter w(out);
  append_json_string(call.id, w.key("id"));
  append_json_string(call.type, w.key("type"));
  ObjectWriter fn(w.key("function"));
  append_json_string(call.function.name, fn.key("name"));
  append_json_string(call.function.arguments, fn.key("arguments"));
  fn.extra(call.function.extra);
  fn.close();
  w.extra(call.extra);
  w.close();
}

// `local` affects the role alone; the rest of the message is the same for both encodings.
void write_message(const ChatMessage& m, std::string& out, bool local) {
  ObjectWriter w(out);
  append_json_string(role_name(local ? local_role(m.role) : m.role), w.key("role"));
  // Keeps null and missing content apart, so the message goes out with the key in the form it came
  // in.
  switch (m.presence) {
    case ContentPresence::Given: write_content(m.content, w.key("content")); break;
    case ContentPresence::Null: w.key("content").append("null"); break;
    case ContentPresence::Absent: break;
  }
  if (m.name) append_json_string(*m.name, w.key("name"));
  if (m.tool_call_id) append_json_string(*m.tool_call_id, w.key("tool_call_id"));
  if (m.tool_calls) write_array(*m.tool_calls, w.key("tool_calls"), write_tool_call);
  w.extra(m.extra);
  w.close();
}

void write_tool(const Tool& tool, std::string& out) {
  ObjectWriter w(out);
  append_json_string(tool.type, w.key("type"));
  ObjectWriter fn(w.key("function"));
  append_json_string(tool.function.name, fn.key("name"));
  if (tool.function.description) append_json_string(*tool.function.description, fn.key("description"));
  // Tests whether the optional is engaged, not what it holds: a given null is written as
  // "parameters":null.
  if (tool.function.parameters) append_json(*tool.function.parameters, fn.key("parameters"));
  fn.extra(tool.function.extra);
  fn.close();
  w.extra(tool.extra);
  w.close();
}

// Writes the string form as a bare JSON string and the object form with its nested function; the
// decoder accepts both.
void write_tool_choice(const ToolChoice& choice, std::string& out) {
  if (const auto* mode = std::get_if<std::string>(&choice.v)) {
    append_json_string(*mode, out);
    return;
  }
  const auto& object = std::get<ToolChoiceObject>(choice.v);
  ObjectWriter w(out);
  append_json_string(object.type, w.key("type"));
  ObjectWriter fn(w.key("function"));
  append_json_string(object.function.name, fn.key("name"));
  fn.extra(object.function.extra);
  fn.close();
  w.extra(object.extra);
  w.close();
}

// A generous guess of the output size so that one allocation usually serves.
std::size_t size_hint(const ChatCompletionRequest& r) {
  std::size_t n = 256 + r.model.size();
  // Adds a sixteenth for escapes: 1600 bytes of text count as 64 + 1600 + 100 = 1764. Images, tool
  // calls and unknown keys are not counted, so the string may still grow while it is written.
  for (const auto& m : r.messages) n += 64 + m.content.text_length() + m.content.text_length() / 16;
  if (r.tools) n += r.tools->size() * 512;
  return n;
}

void encode(const ChatCompletionRequest& r, std::string& out, bool local) {
  // Reserves on top of what `out` already holds, because the encoding is appended and earlier
  // content stays.
  out.reserve(out.size() + size_hint(r));
  ObjectWriter w(out);
  append_json_string(r.model, w.key("model"));
  // Named keys go out in this fixed order whatever order the request used; only unknown keys keep
  // their received order, at the end.
  write_array(r.messages, w.key("messages"),
              [local](const ChatMessage& m, std::string& o) { write_message(m, o, local); });
  if (r.temperature) append_json_number(*r.temperature, w.key("temperature"));
  if (r.top_p) append_json_number(*r.top_p, w.key("top_p"));
  if (r.max_tokens) append_json_number(static_cast<std::uint64_t>(*r.max_tokens), w.key("max_tokens"));
  // Tests presence first and the value second, so an explicit false is written and not dropped.
  if (r.stream) w.key("stream").append(*r.stream ? "true" : "false");
  if (r.stream_options) {
    ObjectWriter so(w.key("stream_options"));
    so.key("include_usage").append(r.stream_options->include_usage ? "true" : "false");
    so.extra(r.stream_options->extra);
    so.close();
  }
  if (r.tools) write_array(*r.tools, w.key("tools"), write_tool);
  if (r.tool_choice) write_tool_choice(*r.tool_choice, w.key("tool_choice"));
  if (r.stop) write_array(*r.stop, w.key("stop"), write_string);
  w.extra(r.extra);
  w.close();
}

}  // namespace

void encode_request(const ChatCompletionRequest& request, std::string& out) { encode(request, out, false); }

void encode_local_request(const ChatCompletionRequest& request, std::string& out) { encode(request, out, true); }

// Starts from an empty string, so the result holds this encoding alone, with roles as given.
std::string encode_request(const ChatCompletionRequest& request) {
  std::string out;
  encode_request(request, out);
  return out;
}

}  // namespace qf::types
