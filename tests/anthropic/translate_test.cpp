// The Messages translation as pure functions: request into chat request,
// chat answer into Messages answer, and the stream's block/event sequence.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "anthropic/event_stream.hpp"
#include "anthropic/translate.hpp"
#include "types/json_parse.hpp"
#include "types/messages.hpp"

namespace qf::anthropic {
namespace {

// A body that does not decode is recorded as a failure with the decoder's own text, and the caller
// goes on with an empty request. EXPECT rather than ASSERT, because gtest's ASSERT macros return
// without a value and so need a void function.
types::MessagesRequest decode(std::string_view body) {
  auto decoded = types::decode_messages_request(body);
  EXPECT_TRUE(decoded) << (decoded ? "" : decoded.error().display());
  return decoded ? std::move(*decoded) : types::MessagesRequest{};
}

// One request with nearly every field, so that one comparison pins the whole mapping. `top_k`,
// `metadata` and `cache_control` must leave no trace in the chat request. Tool results leave their
// user turn and become `tool` messages ahead of the text that shared it; the result without
// content becomes an empty string. The two user turns in a row stay two messages.
TEST(MessagesTranslate, RequestIntoChatRequest) {
  const auto request = decode(R"({"model":"m","max_tokens":100,"stream":true,
    "system":[{"type":"text","text":"be brief","cache_control":{"type":"ephemeral"}},{"type":"text","text":"really"}],
    "stop_sequences":["X"],"temperature":0.5,"top_k":3,"metadata":{"user_id":"u"},
    "tools":[{"name":"ls","description":"list","input_schema":{"type":"object"}}],
    "tool_choice":{"type":"any"},
    "messages":[
      {"role":"user","content":"hi"},
      {"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"ls","input":{"path":"."}},
                                     {"type":"tool_use","id":"t2","name":"ls","input":{}}]},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]},
                                {"type":"tool_result","tool_use_id":"t2"},
                                {"type":"text","text":"and now?"}]},
      {"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAA"}},
                                {"type":"text","text":"see"}]}]})");
  // Compared as encoded text, so the order of the keys counts, and so does the absence of fields
  // that the chat form does not take.
  const auto chat = types::encode_request(to_chat_request(request));
  const std::string expected =
      R"({"model":"m","messages":[{"role":"system","content":"be brief\nreally"},)"
      R"({"role":"user","content":"hi"},)"
      R"({"role":"assistant","content":"","tool_calls":[{"id":"t1","type":"function","function":{"name":"ls","arguments":"{\"path\":\".\"}"}},)"
      R"({"id":"t2","type":"function","function":{"name":"ls","arguments":"{}"}}]},)"
      R"({"role":"tool","content":"a\nb","tool_call_id":"t1"},{"role":"tool","content":"","tool_call_id":"t2"},)"
      R"({"role":"user","content":"and now?"},)"
      R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AAA"}},{"type":"text","text":"see"}]}],)"
      R"("temperature":0.5,"max_tokens":100,"stream":true,"stream_options":{"include_usage":true},)"
      R"("tools":[{"type":"function","function":{"name":"ls","description":"list","parameters":{"type":"object"}}}],)"
      R"("tool_choice":"required","stop":["X"]})";
  EXPECT_EQ(chat, expected);
}

// Agents put instructions between the turns: each stays a system message in
// its place, whether first, between turns or last, as a string or as blocks.
TEST(MessagesTranslate, SystemEntriesInsideMessages) {
  // The `messages` arrays alone, as sent and as expected; the loop puts the same frame around
  // each.
  const struct {
    const char* name;
    std::string messages;
    std::string expected;
  } cases[] = {
      {"first, as a string", R"([{"role":"system","content":"env"},{"role":"user","content":"q"}])",
       R"([{"role":"system","content":"top"},{"role":"system","content":"env"},{"role":"user","content":"q"}])"},
      {"between turns, blocks with cache_control",
       R"([{"role":"user","content":"q1"},{"role":"assistant","content":"a1"},)"
       R"({"role":"system","content":[{"type":"text","text":"x","cache_control":{"type":"ephemeral"}},{"type":"text","text":"y"}]},)"
       R"({"role":"user","content":"q2"}])",
       R"([{"role":"system","content":"top"},{"role":"user","content":"q1"},{"role":"assistant","content":"a1"},)"
       R"({"role":"system","content":"x\ny"},{"role":"user","content":"q2"}])"},
      {"last, after a tool round trip",
       R"([{"role":"user","content":"q"},{"role":"assistant","content":[{"type":"tool_use","id":"t","name":"ls","input":{}}]},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"r"}]},{"role":"system","content":"late"}])",
       R"([{"role":"system","content":"top"},{"role":"user","content":"q"},)"
       R"({"role":"assistant","content":"","tool_calls":[{"id":"t","type":"function","function":{"name":"ls","arguments":"{}"}}]},)"
       R"({"role":"tool","content":"r","tool_call_id":"t"},{"role":"system","content":"late"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The top-level `system` is set in every case: "top" has to come out first and as a message of
    // its own, so an entry found inside `messages` may neither replace it nor be merged into it,
    // even when it is the first one.
    const auto request =
        decode(R"({"model":"m","max_tokens":9,"system":"top","messages":)" + c.messages + "}");
    const auto chat = types::encode_request(to_chat_request(request));
    // These requests do not ask for a stream, so the expected text has neither `stream` nor
    // `stream_options` after `max_tokens`.
    EXPECT_EQ(chat, R"({"model":"m","messages":)" + c.expected + R"(,"max_tokens":9})");
  }
  // count_tokens reads them too.
  auto counted = types::decode_count_tokens_request(
      R"({"model":"m","messages":[{"role":"system","content":"12345678"},{"role":"user","content":"1234"}]})");
  // Stops here on failure, since the next line dereferences the result.
  ASSERT_TRUE(counted);
  // 8 bytes of system text and 4 of user text make 12, and 12 / 4 = 3; without the system entry
  // the estimate would be 1.
  EXPECT_EQ(estimate_input_tokens(*counted), 3u);
}

// How each Anthropic choice is spelled for a chat upstream: `any` becomes `required`, a named tool
// becomes a function object, and `disable_parallel_tool_use` turns into its opposite,
// `parallel_tool_calls` set to false.
TEST(MessagesTranslate, ToolChoices) {
  const struct {
    std::string choice;
    std::string expected;
  } cases[] = {
      {R"({"type":"auto"})", R"("tool_choice":"auto")"},
      {R"({"type":"none"})", R"("tool_choice":"none")"},
      {R"({"type":"tool","name":"ls"})", R"("tool_choice":{"type":"function","function":{"name":"ls"}})"},
      {R"({"type":"any","disable_parallel_tool_use":true})", R"("tool_choice":"required","parallel_tool_calls":false)"},
  };
  for (const auto& c : cases) {
    const auto body = R"({"model":"m","max_tokens":1,"messages":[],"tool_choice":)" + c.choice + "}";
    const auto chat = types::encode_request(to_chat_request(decode(body)));
    // A search for the fragment keeps the rest of the request out of the table. In the last case
    // the fragment spans two keys, so they must also stand next to each other in that order.
    EXPECT_NE(chat.find(c.expected), std::string::npos) << chat;
  }
}

// A missing field is named in the message and leaves the path empty, as the path leads to the
// object that lacks it. A value of the wrong type is named by the path, with array positions
// counted from 0: the image, second block of a system entry, is `messages[0].content[1]`.
TEST(MessagesTranslate, InvalidRequestsNameTheField) {
  const struct {
    std::string body;
    std::string path;
    std::string message;
  } cases[] = {
      {R"({"messages":[],"max_tokens":1})", "", "missing field `model`"},
      {R"({"model":"m","max_tokens":1})", "", "missing field `messages`"},
      {R"({"model":"m","messages":[]})", "", "missing field `max_tokens`"},
      {R"({"model":5,"messages":[],"max_tokens":1})", "model", "invalid type: integer `5`, expected a string"},
      {R"({"model":"m","messages":{},"max_tokens":1})", "messages", "invalid type: map, expected a sequence"},
      {R"({"model":"m","messages":[],"max_tokens":"9"})", "max_tokens",
       "invalid type: string \"9\", expected a non-negative integer"},
      {R"({"model":"m","messages":[{"role":"bot","content":"x"}],"max_tokens":1})", "messages[0].role",
       "unknown variant `bot`, expected one of `user`, `assistant`, `system`"},
      {R"({"model":"m","messages":[{"role":"system","content":[{"type":"text","text":"a"},{"type":"image","source":{"type":"url","url":"u"}}]}],"max_tokens":1})",
       "messages[0].content[1]", "invalid type: map, expected a string or a sequence of text blocks"},
      {R"({"model":"m","messages":[{"role":"system","content":5}],"max_tokens":1})", "messages[0].content",
       "invalid type: integer `5`, expected a string or a sequence of content blocks"},
  };
  for (const auto& c : cases) {
    auto decoded = types::decode_messages_request(c.body);
    // The body is printed because the cases have no name, and the checks below need an error to
    // read.
    ASSERT_FALSE(decoded) << c.body;
    // Data means that the JSON itself is well formed but does not fit the request; text that is
    // not JSON at all gives Syntax, checked after the loop.
    EXPECT_EQ(decoded.error().kind, types::DecodeError::Kind::Data);
    EXPECT_EQ(decoded.error().path, c.path);
    EXPECT_EQ(decoded.error().message, c.message);
  }
  EXPECT_EQ(types::decode_messages_request("{").error().kind, types::DecodeError::Kind::Syntax);
}

// The second body has neither `model` nor `usage`, which shows the fallbacks: the model asked for,
// and counts of 0. Its null content yields no text block, its arguments turn from a string into a
// JSON object, and the tool call makes the stop reason `tool_use` although the upstream said
// `stop`.
TEST(MessagesTranslate, AnswerFromChatCompletion) {
  const struct {
    const char* name;
    std::string body;
    std::string expected;
  } cases[] = {
      {"text", R"({"id":"c1","model":"up","choices":[{"message":{"role":"assistant","content":"hi"},"finish_reason":"length"}],"usage":{"prompt_tokens":3,"completion_tokens":4}})",
       R"({"id":"msg_c1","type":"message","role":"assistant","model":"up","content":[{"type":"text","text":"hi"}],"stop_reason":"max_tokens","stop_sequence":null,"usage":{"input_tokens":3,"output_tokens":4}})"},
      {"tool call finished with stop", R"({"id":"c2","choices":[{"message":{"content":null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"ls","arguments":"{\"a\":1}"}}]},"finish_reason":"stop"}]})",
       R"({"id":"msg_c2","type":"message","role":"assistant","model":"asked","content":[{"type":"tool_use","id":"call_1","name":"ls","input":{"a":1}}],"stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "asked" may show up only where the upstream names no model; the first case keeps "up".
    auto answer = to_messages_answer(c.body, "asked");
    ASSERT_TRUE(answer);
    EXPECT_EQ(types::encode_messages_answer(*answer), c.expected);
  }
  // Neither text that is not JSON nor an error object without `choices` may pass for an answer.
  EXPECT_FALSE(to_messages_answer("not json", "m"));
  EXPECT_FALSE(to_messages_answer(R"({"error":"x"})", "m"));
}

// The system text counts together with the message: 4 + 1 bytes, and 5 / 4 rounds up to 2 where
// plain integer division would give 1.
TEST(MessagesTranslate, TokenEstimateIsTextBytesOverFourRoundedUp) {
  const auto request = decode(R"({"model":"m","system":"abcd","messages":[{"role":"user","content":"e"}])"
                              R"(,"max_tokens":1})");
  EXPECT_EQ(estimate_input_tokens(request), 2u);  // 5 bytes
}

// ---- The stream ---------------------------------------------------------------------

struct Event {
  // Taken from the `event: ` line; parse_events checks that the `type` inside the data says the
  // same.
  std::string type;
  types::JsonValue data;
};

// Splits the writer's output at its blank lines and expects two lines in each block. For "event:
// ping\ndata: {}" the line feed is at 11, so the name is the 4 characters from 7 on, and the JSON
// starts at 11 + 7 = 18, past the line feed and "data: ".
std::vector<Event> parse_events(const std::string& text) {
  std::vector<Event> events;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto end = text.find("\n\n", pos);
    // A tail without its blank line is not an event. A writer that forgot the last one is caught
    // in expect_well_formed, where `message_stop` is then missing.
    if (end == std::string::npos) break;
    const auto block = text.substr(pos, end - pos);
    pos = end + 2;
    const auto lf = block.find('\n');
    EXPECT_EQ(block.substr(0, 7), "event: ");
    EXPECT_EQ(block.substr(lf + 1, 6), "data: ");
    auto data = types::parse_json(block.substr(lf + 7));
    EXPECT_TRUE(data);
    // A default value takes the place of data that did not parse, so that the empty result is not
    // dereferenced.
    Event event{block.substr(7, lf - 7), data ? *data : types::JsonValue{}};
    const auto* type = types::string_member(event.data, "type");
    EXPECT_TRUE(type != nullptr && *type == event.type) << block;
    events.push_back(std::move(event));
  }
  return events;
}

// For `content_block_*` events only: the member is dereferenced unchecked, and std::get throws
// when the number is not held as an unsigned one.
std::uint64_t index_of(const Event& e) { return std::get<std::uint64_t>(types::member(e.data, "index")->v); }

// Every delta follows its block's start and precedes its stop; indexes
// count up from 0; the message is framed by message_start and message_stop.
void expect_well_formed(const std::vector<Event>& events) {
  // Even a message without blocks has these three events, and with fewer `size() - 2` below could
  // wrap around.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().type, "message_start");
  EXPECT_EQ(events.back().type, "message_stop");
  EXPECT_EQ(events[events.size() - 2].type, "message_delta");
  // Index of the block now open, empty between blocks.
  std::optional<std::uint64_t> open;
  std::uint64_t next = 0;
  for (const auto& e : events) {
    if (e.type == "content_block_start") {
      // Blocks do not overlap: the one before must have been stopped.
      EXPECT_FALSE(open);
      EXPECT_EQ(index_of(e), next);
      // The first start leaves `open` at 0 and `next` at 1.
      open = next++;
    } else if (e.type == "content_block_delta") {
      // ASSERT, as the next line reads the index out of `open`.
      ASSERT_TRUE(open);
      EXPECT_EQ(index_of(e), *open);
    } else if (e.type == "content_block_stop") {
      ASSERT_TRUE(open);
      EXPECT_EQ(index_of(e), *open);
      open.reset();
    }
  }
  // Catches a last block that was started and never stopped.
  EXPECT_FALSE(open);
}

// The sequence as one string, with a space after each word, the last included, which is why the
// expected strings end in one. Block stops leave no word here; expect_well_formed checks them.
std::string block_types(const std::vector<Event>& events) {
  std::string out;
  for (const auto& e : events) {
    if (e.type == "content_block_start") out += *types::string_member(*types::member(e.data, "content_block"), "type") + " ";
    if (e.type == "content_block_delta") out += *types::string_member(*types::member(e.data, "delta"), "type") + " ";
  }
  return out;
}

// Joins across block borders, so the arguments of two tool calls run together. Deltas without the
// field, such as text ones when `partial_json` is asked for, add nothing.
std::string joined_deltas(const std::vector<Event>& events, std::string_view field) {
  std::string out;
  for (const auto& e : events) {
    if (e.type != "content_block_delta") continue;
    if (const auto* text = types::string_member(*types::member(e.data, "delta"), field)) out += *text;
  }
  return out;
}

// `extra` goes in unescaped as further members of the tool call, so it must be valid JSON members
// without a comma at either end.
std::string tool_delta(int index, const std::string& extra) {
  return R"({"choices":[{"delta":{"tool_calls":[{"index":)" + std::to_string(index) + "," + extra + "}]}}]}";
}

// Feeds upstream chunks to a writer and checks the resulting events. The chunk with only a role
// opens no block, and empty arguments start a tool block without a delta: `call_a` arrives in four
// chunks but shows three.
TEST(MessagesStreamTable, BlocksEventsAndUsage) {
  const struct {
    const char* name;
    std::vector<std::string> chunks;
    std::string blocks;
    // As in the whole answer, `stop` after a tool call is reported as `tool_use`, and `length` as
    // `max_tokens`.
    std::string stop_reason;
    // The estimate passed to the writer, not the upstream's count: the first case reports 11
    // prompt tokens in its last chunk, yet `message_start` says 7.
    std::uint64_t start_input;
    // The upstream's count where it sends one, else an estimate from the output: "abcdefgh" is 8
    // bytes, so 2.
    std::uint64_t final_output;
    // The pieces of each call in order, then the next call's: `{"path":"."}` with the `{}` of
    // `call_b` right behind it.
    std::string arguments;
  } cases[] = {
      {"text with usage",
       {R"({"id":"c","model":"up","choices":[{"delta":{"role":"assistant"}}]})",
        R"({"choices":[{"delta":{"content":"Hel"}}]})", R"({"choices":[{"delta":{"content":"lo"},"finish_reason":"stop"}]})",
        R"({"choices":[],"usage":{"prompt_tokens":11,"completion_tokens":2}})"},
       "text text_delta text_delta ", "end_turn", 7, 2, ""},
      {"tool arguments split over many deltas, finish stop",
       {R"({"choices":[{"delta":{"content":"Let me look."}}]})",
        tool_delta(0, R"("id":"call_a","type":"function","function":{"name":"ls","arguments":""})"),
        tool_delta(0, R"("function":{"arguments":"{\"pa"})"), tool_delta(0, R"("function":{"arguments":"th\":"})"),
        tool_delta(0, R"("function":{"arguments":"\".\"}"})"),
        tool_delta(1, R"("id":"call_b","function":{"name":"cat","arguments":"{}"})"),
        R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"},
       "text text_delta tool_use input_json_delta input_json_delta input_json_delta tool_use input_json_delta ",
       "tool_use", 7, 7, R"({"path":"."}{})"},  // no upstream count: 28 bytes / 4
      {"length", {R"({"choices":[{"delta":{"content":"abcdefgh"},"finish_reason":"length"}]})"}, "text text_delta ",
       "max_tokens", 7, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessagesEventWriter writer("asked", 7);
    std::string out;
    for (const auto& chunk : c.chunks) {
      auto parsed = types::parse_json(chunk);
      ASSERT_TRUE(parsed) << chunk;
      writer.on_chunk(*parsed, out);
    }
    // Usage can come in a chunk after the one with the finish reason, as in the first case, and
    // still has to be in `message_delta`.
    writer.finish(out);
    const auto events = parse_events(out);
    expect_well_formed(events);
    EXPECT_EQ(block_types(events), c.blocks);
    // `message_start` holds its usage inside `message`, while `message_delta` has it beside
    // `delta`.
    const auto& start_usage = *types::member(*types::member(events.front().data, "message"), "usage");
    EXPECT_EQ(std::get<std::uint64_t>(types::member(start_usage, "input_tokens")->v), c.start_input);
    const auto& delta = events[events.size() - 2].data;
    EXPECT_EQ(*types::string_member(*types::member(delta, "delta"), "stop_reason"), c.stop_reason);
    EXPECT_EQ(std::get<std::uint64_t>(types::member(*types::member(delta, "usage"), "output_tokens")->v),
              c.final_output);
    EXPECT_EQ(joined_deltas(events, "partial_json"), c.arguments);
  }
}

// The error arrives while a text block is open. expect_well_formed does not apply, as such a
// stream ends in `error` and not in `message_stop`.
TEST(MessagesStreamTable, UpstreamErrorEndsWithAnErrorEvent) {
  MessagesEventWriter writer("m", 1);
  std::string out;
  writer.on_chunk(*types::parse_json(R"({"choices":[{"delta":{"content":"x"}}]})"), out);
  writer.on_chunk(*types::parse_json(R"({"error":{"message":"busy","type":"server_overloaded"}})"), out);
  // Called after the error as at any end of stream: it must not add closing events behind the
  // `error` one.
  writer.finish(out);
  const auto events = parse_events(out);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().type, "error");
  // The upstream's `server_overloaded` is translated to Anthropic's name for it, while the message
  // passes through unchanged.
  EXPECT_EQ(*types::string_member(*types::member(events.back().data, "error"), "type"), "overloaded_error");
  EXPECT_EQ(*types::string_member(*types::member(events.back().data, "error"), "message"), "busy");
}

}  // namespace
}  // namespace qf::anthropic
