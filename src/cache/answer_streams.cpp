/*
 * Converts finished answers into event streams and event streams back into finished answers, for
 * both chat completions and Messages. The two replay functions parse a whole answer and write the
 * events a client would have received; the two collect functions split a stream into its data
 * lines and merge the pieces by index. StreamCollector buffers raw bytes as they arrive and picks
 * the matching collect function at the end. Input that is malformed, cut short or carries an error
 * yields nothing rather than a partial answer.
 */
#include "cache/answer_streams.hpp"

#include <map>
#include <utility>
#include <vector>

#include "types/json_parse.hpp"
#include "types/json_write.hpp"

namespace qf::cache {
namespace {

using types::JsonArray;
using types::JsonObject;
using types::JsonValue;

constexpr std::string_view kDataPrefix = "data:";
constexpr std::string_view kDone = "[DONE]";
constexpr std::string_view kChunkObject = "chat.completion.chunk";
constexpr std::string_view kCompletionObject = "chat.completion";
constexpr std::string_view kAssistant = "assistant";

JsonValue text(std::string_view s) { return JsonValue{std::string(s)}; }
JsonValue number(std::uint64_t n) { return JsonValue{n}; }

// The accessors below return null for a value of another type, and the pointer refers into the
// value passed in, so it lasts only as long as that value stays unchanged.
JsonObject* object_of(JsonValue& value) { return std::get_if<JsonObject>(&value.v); }
const JsonObject* object_of(const JsonValue& value) { return std::get_if<JsonObject>(&value.v); }
const JsonArray* array_of(const JsonValue* value) {
  return value == nullptr ? nullptr : std::get_if<JsonArray>(&value->v);
}
const std::string* string_of(const JsonValue* value) {
  return value == nullptr ? nullptr : std::get_if<std::string>(&value->v);
}
// Only the unsigned integer alternative counts as an index; a string or any other type gives
// nothing, and the caller decides whether to skip, default or give up.
std::optional<std::uint64_t> index_of(const JsonValue* value) {
  if (value == nullptr) return std::nullopt;
  if (const auto* n = std::get_if<std::uint64_t>(&value->v)) return *n;
  return std::nullopt;
}

// The "data:" payloads of an event stream, one per line, in order.
std::vector<std::string_view> data_lines(std::string_view events) {
  // The results are views into `events`, so the caller's buffer must outlive them. For example,
  // "data: {}\r\n" yields "{}".
  std::vector<std::string_view> lines;
  while (!events.empty()) {
    const auto end = events.find('\n');
    auto line = events.substr(0, end);
    // A last line without a newline is still taken, after which the rest is empty and the loop
    // ends.
    events = end == std::string_view::npos ? std::string_view{} : events.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Blank lines and "event:" lines are dropped here. Each data line becomes a payload of its
    // own, so the JSON of an event has to fit on one line.
    if (!line.starts_with(kDataPrefix)) continue;
    line.remove_prefix(kDataPrefix.size());
    if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    lines.push_back(line);
  }
  return lines;
}

void append_data_event(const JsonValue& value, std::string& out) {
  out += "data: ";
  types::append_json(value, out);
  out += "\n\n";
}

void append_named_event(std::string_view name, const JsonValue& value, std::string& out) {
  out += "event: ";
  out += name;
  out += "\ndata: ";
  types::append_json(value, out);
  out += "\n\n";
}

// ---- Chat completions ----------------------------------------------------------------

JsonValue chunk_with(const JsonObject& head, JsonArray choices) {
  // The head is copied, not moved, because each chunk of a stream repeats the same id, model and
  // other shared fields.
  JsonObject chunk = head;
  chunk["choices"] = JsonValue{std::move(choices)};
  return JsonValue{std::move(chunk)};
}

// Without a third argument finish_reason is written as null, which marks the choice as still
// running.
JsonValue choice_delta(const JsonValue& index, JsonObject delta, JsonValue finish_reason = {}) {
  JsonObject choice;
  choice["index"] = index;
  choice["delta"] = JsonValue{std::move(delta)};
  choice["finish_reason"] = std::move(finish_reason);
  return JsonValue{std::move(choice)};
}

// One tool call put together from its fragments: the id and type are replaced by later values,
// while the name and arguments grow.
struct ToolCallParts {
  JsonValue id;
  JsonValue type;
  std::string name;
  std::string arguments;
};

// What the deltas of one choice add up to. An empty optional means the field never arrived as a
// string, which is different from an empty text; a null finish_reason means the choice has not
// ended.
struct ChoiceParts {
  std::string role{kAssistant};
  std::optional<std::string> content;
  std::optional<std::string> refusal;
  std::map<std::uint64_t, ToolCallParts> tool_calls;
  JsonValue finish_reason;
};

// Adds one delta to what earlier ones left, so deltas must be merged in stream order. Contents
// "Hel" and "lo" end up as "Hello".
void merge_delta(const JsonObject& delta, ChoiceParts& parts) {
  const JsonValue wrapped{delta};
  if (const auto* role = string_of(types::member(wrapped, "role"))) parts.role = *role;
  if (const auto* content = string_of(types::member(wrapped, "content"))) {
    // Created even for an empty piece, so an answer with empty text keeps "" and does not turn
    // into null.
    if (!parts.content) parts.content.emplace();
    *parts.content += *content;
  }
  if (const auto* refusal = string_of(types::member(wrapped, "refusal"))) {
    if (!parts.refusal) parts.refusal.emplace();
    *parts.refusal += *refusal;
  }
  if (const auto* calls = array_of(types::member(wrapped, "tool_calls"))) {
    for (const auto& call : *calls) {
      const auto index = index_of(types::member(call, "index"));
      // Without an index a fragment cannot be matched to its call, so it is skipped.
      if (!index) continue;
      auto& target = parts.tool_calls[*index];
      if (const auto* id = types::member(call, "id")) target.id = *id;
      if (const auto* type = types::member(call, "type")) target.type = *type;
      if (const auto* function = types::member(call, "function")) {
        if (const auto* name = string_of(types::member(*function, "name"))) target.name += *name;
        // The arguments are JSON text cut at arbitrary places: {"a" and :1} only parse once
        // joined, so they stay a plain string here.
        if (const auto* arguments = string_of(types::member(*function, "arguments"))) target.arguments += *arguments;
      }
    }
  }
}

// The map orders the tool calls by index, whatever order their fragments came in. The index itself
// is left out, as a finished message lists calls by position.
JsonValue message_of(const ChoiceParts& parts) {
  JsonObject message;
  message["role"] = text(parts.role);
  message["content"] = parts.content ? text(*parts.content) : JsonValue{};
  if (parts.refusal) message["refusal"] = text(*parts.refusal);
  if (!parts.tool_calls.empty()) {
    JsonArray calls;
    for (const auto& [index, call] : parts.tool_calls) {
      JsonObject function;
      function["name"] = text(call.name);
      function["arguments"] = text(call.arguments);
      JsonObject entry;
      entry["id"] = call.id;
      // A stream that never named the type still gives a complete entry, with "function" as the
      // default.
      entry["type"] = std::holds_alternative<std::nullptr_t>(call.type.v) ? text("function") : call.type;
      entry["function"] = JsonValue{std::move(function)};
      calls.push_back(JsonValue{std::move(entry)});
    }
    message["tool_calls"] = JsonValue{std::move(calls)};
  }
  return JsonValue{std::move(message)};
}

// ---- Messages ------------------------------------------------------------------------

JsonValue typed(std::string_view type) {
  JsonObject object;
  object["type"] = text(type);
  return JsonValue{std::move(object)};
}

// Writes one content block as a start event, its deltas and a stop event, all with the same index.
// Text, tool input and thinking are emptied in the start event and follow whole in a delta; a
// block of another type travels complete in the start event, with no deltas.
void block_events(std::uint64_t index, const JsonValue& block, std::string& out) {
  const auto* type = string_of(types::member(block, "type"));
  JsonValue start = typed("content_block_start");
  auto& start_fields = *object_of(start);
  start_fields["index"] = number(index);
  std::vector<JsonValue> deltas;
  // The deltas are gathered first and written after the start event, since the opening block is
  // still being emptied while they are built.
  const auto delta_of = [&](std::string_view delta_type, std::string_view key, const JsonValue& value) {
    JsonValue delta = typed(delta_type);
    (*object_of(delta))[std::string(key)] = value;
    JsonValue event = typed("content_block_delta");
    (*object_of(event))["index"] = number(index);
    (*object_of(event))["delta"] = std::move(delta);
    deltas.push_back(std::move(event));
  };
  JsonValue opening = block;
  auto* opening_fields = object_of(opening);
  if (type != nullptr && *type == "text" && opening_fields != nullptr) {
    (*opening_fields)["text"] = text("");
    opening_fields->erase("citations");
    if (const auto* body = types::member(block, "text")) delta_of("text_delta", "text", *body);
  } else if (type != nullptr && (*type == "tool_use" || *type == "server_tool_use") && opening_fields != nullptr) {
    (*opening_fields)["input"] = JsonValue{JsonObject{}};
    // The input object is sent as JSON text in a single piece, which a reader joins and parses at
    // the block's stop. {"a":1} becomes a string with that text, while the start event shows {}.
    if (const auto* input = types::member(block, "input")) delta_of("input_json_delta", "partial_json", text(types::to_json(*input)));
  } else if (type != nullptr && *type == "thinking" && opening_fields != nullptr) {
    (*opening_fields)["thinking"] = text("");
    (*opening_fields)["signature"] = text("");
    if (const auto* thinking = types::member(block, "thinking")) delta_of("thinking_delta", "thinking", *thinking);
    if (const auto* signature = types::member(block, "signature")) delta_of("signature_delta", "signature", *signature);
  }
  start_fields["content_block"] = std::move(opening);
  append_named_event("content_block_start", start, out);
  for (const auto& delta : deltas) append_named_event("content_block_delta", delta, out);
  JsonValue stop = typed("content_block_stop");
  (*object_of(stop))["index"] = number(index);
  append_named_event("content_block_stop", stop, out);
}

}  // namespace

// Writes, for each choice, a role chunk, then text, refusal and tool calls where present, then a
// chunk with the finish reason. Gives nothing if the body does not parse, has no choices array or
// has a choice without a message; output built up to then is discarded.
std::optional<std::string> chat_completion_events(std::string_view completion) {
  auto parsed = types::parse_json(completion);
  if (!parsed) return std::nullopt;
  const auto* choices = array_of(types::member(*parsed, "choices"));
  if (choices == nullptr) return std::nullopt;
  JsonObject head;
  // Fields the answer lacks are left out of the chunks rather than written as null.
  for (std::string_view key : {"id", "created", "model", "system_fingerprint", "service_tier"}) {
    if (const auto* value = types::member(*parsed, key)) head[std::string(key)] = *value;
  }
  head["object"] = text(kChunkObject);
  std::string out;
  for (const auto& choice : *choices) {
    const JsonValue index = types::member(choice, "index") ? *types::member(choice, "index") : number(0);
    const JsonValue* message = types::member(choice, "message");
    if (message == nullptr) return std::nullopt;
    JsonObject opening;
    const auto* role = string_of(types::member(*message, "role"));
    opening["role"] = text(role != nullptr ? *role : kAssistant);
    const auto* content = string_of(types::member(*message, "content"));
    // An empty string announces text to follow; null stands for a message without text, such as
    // one that only calls tools.
    opening["content"] = content != nullptr ? text("") : JsonValue{};
    append_data_event(chunk_with(head, {choice_delta(index, std::move(opening))}), out);
    if (content != nullptr && !content->empty()) {
      JsonObject delta;
      delta["content"] = text(*content);
      append_data_event(chunk_with(head, {choice_delta(index, std::move(delta))}), out);
    }
    if (const auto* refusal = string_of(types::member(*message, "refusal"))) {
      JsonObject delta;
      delta["refusal"] = text(*refusal);
      append_data_event(chunk_with(head, {choice_delta(index, std::move(delta))}), out);
    }
    if (const auto* calls = array_of(types::member(*message, "tool_calls")); calls != nullptr && !calls->empty()) {
      JsonArray streamed;
      std::uint64_t n = 0;
      for (const auto& call : *calls) {
        JsonValue entry = call;
        // Streamed calls are matched by index, which a finished message does not carry, so it is
        // numbered here: two calls get 0 and 1. merge_delta would skip a call without one.
        if (auto* fields = object_of(entry)) (*fields)["index"] = number(n++);
        streamed.push_back(std::move(entry));
      }
      JsonObject delta;
      delta["tool_calls"] = JsonValue{std::move(streamed)};
      append_data_event(chunk_with(head, {choice_delta(index, std::move(delta))}), out);
    }
    const JsonValue* finish = types::member(choice, "finish_reason");
    // The finish reason comes in a chunk of its own with an empty delta, after all content of the
    // choice. A missing one is written as "stop".
    append_data_event(chunk_with(head, {choice_delta(index, {}, finish ? *finish : text("stop"))}), out);
  }
  if (const auto* usage = types::member(*parsed, "usage")) {
    // Usage belongs to the whole answer, not to a choice, so its chunk has an empty choices array
    // and comes after the last choice.
    JsonValue chunk = chunk_with(head, {});
    (*object_of(chunk))["usage"] = *usage;
    append_data_event(chunk, out);
  }
  out += "data: ";
  out += kDone;
  out += "\n\n";
  return out;
}

// Rebuilds a completion from its chunks, keeping the parts of each choice apart by index so that
// interleaved choices do not mix. Nothing is returned unless [DONE] was seen, at least one choice
// exists and each choice has a finish reason.
std::optional<std::string> collect_chat_events(std::string_view events) {
  JsonObject head;
  std::map<std::uint64_t, ChoiceParts> choices;
  JsonValue usage;
  bool done = false;
  for (const auto line : data_lines(events)) {
    // Checked before parsing, because the end marker is not JSON and would fail the whole stream.
    if (line == kDone) {
      done = true;
      break;
    }
    auto chunk = types::parse_json(line);
    if (!chunk || object_of(*chunk) == nullptr) return std::nullopt;
    if (types::member(*chunk, "error") != nullptr) return std::nullopt;
    for (std::string_view key : {"id", "created", "model", "system_fingerprint", "service_tier"}) {
      const auto* value = types::member(*chunk, key);
      // The first chunk that has a field decides its value; later chunks only fill in what is
      // still absent.
      if (value != nullptr && !head.contains(std::string(key))) head[std::string(key)] = *value;
    }
    // Chunks may carry a null usage until the counts are known. Only an object is taken, and the
    // last one wins.
    if (const auto* counts = types::member(*chunk, "usage"); counts != nullptr && object_of(*counts) != nullptr) {
      usage = *counts;
    }
    const auto* list = array_of(types::member(*chunk, "choices"));
    if (list == nullptr) continue;
    for (const auto& choice : *list) {
      const auto index = index_of(types::member(choice, "index")).value_or(0);
      auto& parts = choices[index];
      if (const auto* delta = types::member(choice, "delta"); delta != nullptr && object_of(*delta) != nullptr) {
        merge_delta(*object_of(*delta), parts);
      }
      // A null here means the choice goes on, so it must not overwrite a reason already seen.
      if (const auto* finish = types::member(choice, "finish_reason");
          finish != nullptr && !std::holds_alternative<std::nullptr_t>(finish->v)) {
        parts.finish_reason = *finish;
      }
    }
  }
  // Without the end marker the stream was cut off, and what was gathered may be only the beginning
  // of the answer.
  if (!done || choices.empty()) return std::nullopt;
  JsonArray out_choices;
  for (const auto& [index, parts] : choices) {
    if (std::holds_alternative<std::nullptr_t>(parts.finish_reason.v)) return std::nullopt;
    JsonObject choice;
    choice["index"] = number(index);
    choice["message"] = message_of(parts);
    choice["logprobs"] = JsonValue{};
    choice["finish_reason"] = parts.finish_reason;
    out_choices.push_back(JsonValue{std::move(choice)});
  }
  JsonObject completion = std::move(head);
  completion["object"] = text(kCompletionObject);
  completion["choices"] = JsonValue{std::move(out_choices)};
  if (!std::holds_alternative<std::nullptr_t>(usage.v)) completion["usage"] = std::move(usage);
  return types::to_json(JsonValue{std::move(completion)});
}

// Replays a message as message_start, the events of each content block, message_delta and
// message_stop. The start event carries the message with empty content and null stop fields; the
// real stop values follow in message_delta.
std::optional<std::string> messages_events(std::string_view message) {
  auto parsed = types::parse_json(message);
  if (!parsed || object_of(*parsed) == nullptr) return std::nullopt;
  const auto* content = array_of(types::member(*parsed, "content"));
  if (content == nullptr) return std::nullopt;
  std::string out;
  JsonValue opening = *parsed;
  auto& opening_fields = *object_of(opening);
  opening_fields["content"] = JsonValue{JsonArray{}};
  opening_fields["stop_reason"] = JsonValue{};
  opening_fields["stop_sequence"] = JsonValue{};
  // The output count is moved from the start event to the closing one. With output_tokens 42,
  // message_start shows 0 and message_delta shows 42; without a count both the fallback and the
  // closing event say 0.
  JsonValue output_tokens = number(0);
  if (auto usage = opening_fields.find("usage"); usage != opening_fields.end()) {
    if (auto* counts = object_of(usage->second)) {
      if (auto out_count = counts->find("output_tokens"); out_count != counts->end()) {
        output_tokens = out_count->second;
        out_count->second = number(0);
      }
    }
  }
  JsonValue start = typed("message_start");
  (*object_of(start))["message"] = std::move(opening);
  append_named_event("message_start", start, out);
  // Blocks are numbered by their position in the content array, starting at 0.
  std::uint64_t index = 0;
  for (const auto& block : *content) block_events(index++, block, out);
  JsonObject delta;
  const auto* stop_reason = types::member(*parsed, "stop_reason");
  const auto* stop_sequence = types::member(*parsed, "stop_sequence");
  delta["stop_reason"] = stop_reason ? *stop_reason : JsonValue{};
  delta["stop_sequence"] = stop_sequence ? *stop_sequence : JsonValue{};
  JsonValue closing = typed("message_delta");
  (*object_of(closing))["delta"] = JsonValue{std::move(delta)};
  JsonObject usage;
  usage["output_tokens"] = output_tokens;
  (*object_of(closing))["usage"] = JsonValue{std::move(usage)};
  append_named_event("message_delta", closing, out);
  append_named_event("message_stop", typed("message_stop"), out);
  return out;
}

// Rebuilds a message by applying the events in order: message_start gives the base, block events
// fill the content by index, and message_delta overwrites the top-level fields. An event that
// refers to a block or message not yet started makes the whole result nothing, while an event of
// an unknown type is ignored.
std::optional<std::string> collect_messages_events(std::string_view events) {
  std::optional<JsonValue> message;
  std::map<std::uint64_t, JsonValue> blocks;
  std::map<std::uint64_t, std::string> partial_inputs;
  bool stopped = false;
  for (const auto line : data_lines(events)) {
    auto event = types::parse_json(line);
    if (!event) return std::nullopt;
    const auto* type = string_of(types::member(*event, "type"));
    if (type == nullptr) continue;
    if (*type == "message_start") {
      const auto* start = types::member(*event, "message");
      if (start == nullptr || object_of(*start) == nullptr) return std::nullopt;
      message = *start;
    } else if (*type == "content_block_start") {
      const auto index = index_of(types::member(*event, "index"));
      const auto* block = types::member(*event, "content_block");
      // Only objects are stored in `blocks`, so the later branches can dereference object_of on an
      // entry without a null check.
      if (!index || block == nullptr || object_of(*block) == nullptr) return std::nullopt;
      blocks[*index] = *block;
    } else if (*type == "content_block_delta") {
      const auto index = index_of(types::member(*event, "index"));
      const auto* delta = types::member(*event, "delta");
      // The contains test has to come before the map is indexed, since operator[] would create an
      // empty entry for an unknown block.
      if (!index || delta == nullptr || !blocks.contains(*index)) return std::nullopt;
      auto& block = *object_of(blocks[*index]);
      const auto* delta_type = string_of(types::member(*delta, "type"));
      if (delta_type == nullptr) continue;
      // Extends the string already in the block, or sets it when the start event had no string
      // there. A delta whose field is missing or not a string changes nothing.
      const auto append_to = [&](std::string_view key, std::string_view field) {
        const auto* piece = string_of(types::member(*delta, field));
        if (piece == nullptr) return;
        auto& slot = block[std::string(key)];
        if (auto* existing = std::get_if<std::string>(&slot.v)) {
          *existing += *piece;
        } else {
          slot = text(*piece);
        }
      };
      if (*delta_type == "text_delta") {
        append_to("text", "text");
      } else if (*delta_type == "thinking_delta") {
        append_to("thinking", "thinking");
      } else if (*delta_type == "signature_delta") {
        append_to("signature", "signature");
      } else if (*delta_type == "input_json_delta") {
        // Kept apart from the block because a fragment is not valid JSON by itself; the pieces are
        // parsed together when the block stops.
        if (const auto* piece = string_of(types::member(*delta, "partial_json"))) partial_inputs[*index] += *piece;
      } else if (*delta_type == "citations_delta") {
        if (const auto* citation = types::member(*delta, "citation")) {
          auto& list = block["citations"];
          if (std::get_if<JsonArray>(&list.v) == nullptr) list = JsonValue{JsonArray{}};
          std::get<JsonArray>(list.v).push_back(*citation);
        }
      }
    } else if (*type == "content_block_stop") {
      const auto index = index_of(types::member(*event, "index"));
      if (!index || !blocks.contains(*index)) return std::nullopt;
      // With no fragments, or only empty ones, the input from the start event stays. Fragments
      // that do not form valid JSON reject the whole stream.
      if (auto partial = partial_inputs.find(*index); partial != partial_inputs.end() && !partial->second.empty()) {
        auto input = types::parse_json(partial->second);
        if (!input) return std::nullopt;
        (*object_of(blocks[*index]))["input"] = std::move(*input);
      }
    } else if (*type == "message_delta") {
      if (!message) return std::nullopt;
      auto& fields = *object_of(*message);
      if (const auto* delta = types::member(*event, "delta"); delta != nullptr && object_of(*delta) != nullptr) {
        for (const auto& [key, value] : *object_of(*delta)) fields[key] = value;
      }
      if (const auto* usage = types::member(*event, "usage"); usage != nullptr && object_of(*usage) != nullptr) {
        auto& counts = fields["usage"];
        if (object_of(counts) == nullptr) counts = JsonValue{JsonObject{}};
        // Merged key by key rather than replaced, so input counts from message_start survive a
        // closing usage that names only output_tokens.
        for (const auto& [key, value] : *object_of(*usage)) (*object_of(counts))[key] = value;
      }
    } else if (*type == "message_stop") {
      stopped = true;
      break;
    } else if (*type == "error") {
      return std::nullopt;
    }
  }
  // Both ends are required: a stream that stops before message_stop is treated as incomplete, even
  // if its blocks look finished.
  if (!message || !stopped) return std::nullopt;
  JsonArray content;
  // The map yields the blocks in index order; gaps close up, so indexes 0 and 2 become positions 0
  // and 1.
  for (auto& [index, block] : blocks) content.push_back(std::move(block));
  (*object_of(*message))["content"] = JsonValue{std::move(content)};
  return types::to_json(*message);
}

// Appends bytes as they come, with no regard for event boundaries, since parsing waits until
// finish. Reaching kMaxBytes exactly is still accepted; one byte more drops everything.
void StreamCollector::feed(std::string_view bytes) {
  if (overflow_) return;
  if (bytes_.size() + bytes.size() > kMaxBytes) {
    overflow_ = true;
    // Swapping with an empty string gives the buffer's memory back, which clear() need not do. The
    // flag stays set, so later bytes are ignored.
    std::string().swap(bytes_);
    return;
  }
  bytes_ += bytes;
}

// Parses the whole buffer on each call and leaves it unchanged. After an overflow there is no
// result, because the start of the stream is gone.
std::optional<std::string> StreamCollector::finish() const {
  if (overflow_) return std::nullopt;
  return form_ == Form::Chat ? collect_chat_events(bytes_) : collect_messages_events(bytes_);
}

}  // namespace qf::cache
