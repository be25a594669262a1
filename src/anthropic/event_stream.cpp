/*
 * Translates chat completion chunks into Messages events, appended to the caller's `out` string.
 * The first chunk that isn't an error opens the message, and later ones open, extend or close
 * content blocks. At most one block is open at a time, and `next_index_` is its number. The finish
 * reason and the output counts are gathered on the way, because the closing events that need them
 * are written in `finish`. Once `finish` or a failure has set `finished_`, further calls write
 * nothing.
 */
#include "anthropic/event_stream.hpp"

#include <fmt/format.h>

#include "anthropic/translate.hpp"
#include "types/json_parse.hpp"
#include "types/messages.hpp"

namespace qf::anthropic {
namespace {

constexpr std::string_view kToolUse = "tool_use";
constexpr std::string_view kToolIdPrefix = "toolu_";
constexpr std::string_view kStreamFailed = "The upstream stream failed before it was complete";
constexpr std::string_view kUpstreamError = "The upstream reported an error";
// Words of an upstream error that asks the client to come back later.
constexpr std::string_view kOverloaded = "overloaded";

const std::string* string_at(const types::JsonValue* object, std::string_view key) {
  return object == nullptr ? nullptr : types::string_member(*object, key);
}

// A value that isn't held as an unsigned integer, such as null or a string, reads as absent, so it
// can't replace a count taken from an earlier chunk.
std::optional<std::uint64_t> count_at(const types::JsonValue& object, std::string_view key) {
  const auto* value = types::member(object, key);
  if (value == nullptr) return std::nullopt;
  if (const auto* n = std::get_if<std::uint64_t>(&value->v)) return *n;
  return std::nullopt;
}

// An error object inside the stream, as OpenAI-style servers send it.
std::pair<std::string_view, std::string> stream_error(const types::JsonValue& error) {
  // The error may be a bare string or an object; the fixed text stays when neither form yields a
  // message.
  std::string message(kUpstreamError);
  if (const auto* text = std::get_if<std::string>(&error.v)) message = *text;
  if (const auto* text = types::string_member(error, "message")) message = *text;
  const auto* type = types::string_member(error, "type");
  const auto* code = types::string_member(error, "code");
  // A case-sensitive substring search, so both "overloaded" and "overloaded_error" match, in
  // either field.
  const bool overloaded = (type != nullptr && type->find(kOverloaded) != std::string::npos) ||
                          (code != nullptr && code->find(kOverloaded) != std::string::npos);
  return {overloaded ? kOverloadedErrorType : kApiErrorType, std::move(message)};
}

}  // namespace

MessagesEventWriter::MessagesEventWriter(std::string model, std::uint64_t input_estimate)
    : model_(std::move(model)), input_estimate_(input_estimate) {}

// `chunk` is null when the stream ends before any chunk came. The id is then generated and the
// model stays the one given at construction.
void MessagesEventWriter::start(const types::JsonValue* chunk, std::string& out) {
  started_ = true;
  const auto* id = string_at(chunk, "id");
  if (const auto* model = string_at(chunk, "model"); model != nullptr && !model->empty()) model_ = *model;
  if (chunk != nullptr) {
    // Read before the event is written, so that a prompt count in the first chunk takes the place
    // of the estimate.
    if (const auto* usage = types::member(*chunk, "usage")) on_usage(*usage);
  }
  // Clients show the prompt size from here: an estimate until the upstream counts.
  const auto input = input_tokens_.value_or(input_estimate_);
  types::sse::message_start(out, message_id(id == nullptr ? std::string_view() : std::string_view(*id)), model_,
                            input);
}

void MessagesEventWriter::on_chunk(const types::JsonValue& chunk, std::string& out) {
  if (finished_) return;
  // Checked before the message is started: an error in the very first chunk yields a lone error
  // event without message_start.
  if (const auto* error = types::member(chunk, "error")) {
    const auto [type, message] = stream_error(*error);
    upstream_error_ = true;
    fail(type, message, out);
    return;
  }
  if (!started_) start(&chunk, out);
  // Must come before the check of `choices`, since OpenAI-style servers report usage in a last
  // chunk whose `choices` is empty.
  if (const auto* usage = types::member(chunk, "usage")) on_usage(*usage);
  const auto* choices = types::member(chunk, "choices");
  const auto* list = choices == nullptr ? nullptr : std::get_if<types::JsonArray>(&choices->v);
  if (list == nullptr || list->empty()) return;
  const auto& choice = list->front();
  // Kept for `finish` instead of ending the message here, as a usage chunk may still follow.
  if (const auto* finish = types::string_member(choice, "finish_reason")) finish_reason_ = *finish;
  const auto* delta = types::member(choice, "delta");
  if (delta == nullptr) return;
  // An empty string, common in the chunk that only names the role, must not open a text block.
  if (const auto* text = types::string_member(*delta, "content"); text != nullptr && !text->empty()) {
    on_text(*text, out);
  }
  const auto* calls = types::member(*delta, "tool_calls");
  const auto* call_list = calls == nullptr ? nullptr : std::get_if<types::JsonArray>(&calls->v);
  if (call_list == nullptr) return;
  for (const auto& call : *call_list) on_tool_call(call, out);
}

void MessagesEventWriter::on_text(std::string_view text, std::string& out) {
  // Text after a tool call gets a block of its own: with the call open as block 0, closing it
  // moves the index on and the text starts block 1.
  if (open_ != Open::Text) {
    close_block(out);
    open_ = Open::Text;
    types::sse::text_block_start(out, next_index_);
  }
  output_bytes_ += text.size();
  types::sse::text_delta(out, next_index_, text);
}

// A call's first chunk names it; later chunks of the same index carry
// argument pieces. Pieces of a call whose block was already closed have no
// block left to go to and are dropped.
void MessagesEventWriter::on_tool_call(const types::JsonValue& call, std::string& out) {
  // A piece without an index belongs to the latest call, or to call 0 when there has been none.
  const auto index = count_at(call, "index").value_or(last_tool_.value_or(0));
  const auto* function = types::member(call, "function");
  const auto* arguments = string_at(function, "arguments");
  const bool current = open_ == Open::Tool && open_tool_ == index;
  if (!current) {
    // Call indexes may only rise. With `last_tool_` at 1, a piece for 0 or 1 that isn't the open
    // block ends here, and 2 opens a new block.
    if (last_tool_ && index <= *last_tool_) return;
    close_block(out);
    const auto* id = types::string_member(call, "id");
    const auto* name = string_at(function, "name");
    // `close_block` has already moved the index on, so a made-up id carries the new block's own
    // number, such as toolu_2 for block 2.
    const auto block_id =
        id != nullptr && !id->empty() ? *id : fmt::format("{}{}", kToolIdPrefix, next_index_);
    open_ = Open::Tool;
    open_tool_ = index;
    last_tool_ = index;
    saw_tool_ = true;
    types::sse::tool_block_start(out, next_index_, block_id, name == nullptr ? std::string() : *name);
  }
  // Runs for the opening chunk too, which may already carry arguments.
  if (arguments != nullptr && !arguments->empty()) {
    output_bytes_ += arguments->size();
    types::sse::input_json_delta(out, next_index_, *arguments);
  }
}

void MessagesEventWriter::on_usage(const types::JsonValue& usage) {
  // Counts replace earlier ones instead of adding up, so the last report wins.
  if (auto input = count_at(usage, "prompt_tokens")) input_tokens_ = input;
  if (auto output = count_at(usage, "completion_tokens")) output_tokens_ = output;
}

void MessagesEventWriter::close_block(std::string& out) {
  if (open_ == Open::None) return;
  types::sse::block_stop(out, next_index_);
  // The index advances only here, which keeps block numbers consecutive from 0.
  ++next_index_;
  open_ = Open::None;
}

void MessagesEventWriter::finish(std::string& out) {
  if (finished_) return;
  // A stream without a single chunk still becomes a complete, empty message.
  if (!started_) start(nullptr, out);
  close_block(out);
  finished_ = true;
  // A message that carries a tool call ends with tool_use whatever the upstream said.
  const auto stop_reason = saw_tool_ ? kToolUse : stop_reason_of(finish_reason_);
  types::MessagesUsage usage;
  usage.input_tokens = input_tokens_.value_or(input_estimate_);
  // Without a reported count the text and argument bytes are used: 10 bytes give (10 + 3) / 4 = 3
  // tokens.
  usage.output_tokens = output_tokens_.value_or(tokens_of_bytes(output_bytes_));
  types::sse::message_delta(out, stop_reason, usage);
  types::sse::message_stop(out);
}

void MessagesEventWriter::fail(std::string_view type, std::string_view message, std::string& out) {
  if (finished_) return;
  // Set so that a later `finish` can't add closing events after the error; an open block stays
  // without its stop event.
  finished_ = true;
  types::sse::error(out, type, message);
}

void MessagesEventWriter::broken(std::string& out) { fail(kApiErrorType, kStreamFailed, out); }

}  // namespace qf::anthropic
