// Stored answers: torn bytes never decode, and a plain answer turned into
// its event stream collects back into the same answer (chat and Messages).
#include <gtest/gtest.h>

#include <string>

#include "cache/answer_streams.hpp"
#include "cache/stored_answer.hpp"
#include "types/json_parse.hpp"
#include "types/json_write.hpp"

namespace qf::cache {
namespace {

// Holds the parts that are easily lost on the way through a stream: a fingerprint, a null
// logprobs, usage, and text next to a tool call whose arguments are JSON inside a string.
constexpr const char* kCompletion =
    R"({"id":"c1","object":"chat.completion","created":7,"model":"gpt-x","system_fingerprint":"fp",)"
    R"("choices":[{"index":0,"message":{"role":"assistant","content":"Hello there",)"
    R"("tool_calls":[{"id":"t1","type":"function","function":{"name":"ls","arguments":"{\"p\":1}"}}]},)"
    R"("logprobs":null,"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":5,"completion_tokens":3,"total_tokens":8}})";

// One block of each kind, thinking with its signature, text and tool use, so the round trip has to
// rebuild three block types in order.
constexpr const char* kMessage =
    R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-x","content":[)"
    R"({"type":"thinking","thinking":"hmm","signature":"sig"},{"type":"text","text":"Hi"},)"
    R"({"type":"tool_use","id":"tu1","name":"ls","input":{"path":"."}}],)"
    R"("stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":9,"output_tokens":4}})";

// Parsing and writing both sides with the same code keeps spacing and escapes out of the
// comparison. Text that does not parse records a failure here and yields an empty string.
std::string normalised(std::string_view json) {
  auto parsed = types::parse_json(json);
  EXPECT_TRUE(parsed.has_value()) << json;
  return parsed ? types::to_json(*parsed) : std::string();
}

TEST(StoredAnswer, RoundTripsAndRejectsEveryTornOrDamagedForm) {
  const StoredAnswer answer{AnswerForm::Messages, kMessage};
  const auto bytes = encode_stored_answer(answer);
  const auto back = decode_stored_answer(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->form, AnswerForm::Messages);
  EXPECT_EQ(back->body, kMessage);
  // The cuts run from no bytes at all to one byte short, so a write that stopped at any of these
  // points must be noticed.
  for (std::size_t cut : {std::size_t{0}, std::size_t{3}, std::size_t{20}, bytes.size() / 2, bytes.size() - 1}) {
    EXPECT_FALSE(decode_stored_answer(bytes.substr(0, cut)).has_value()) << cut;
  }
  auto flipped = bytes;
  // Flips a single bit and keeps the length, so a length check alone could not reject it.
  flipped[flipped.size() - 5] ^= 0x20;
  EXPECT_FALSE(decode_stored_answer(flipped).has_value());
  // Bytes after a complete answer count as damage too; the decoder may not simply ignore them.
  EXPECT_FALSE(decode_stored_answer(bytes + "x").has_value());
}

TEST(AnswerStreams, ChatCompletionStreamsAndCollectsBack) {
  const auto events = chat_completion_events(kCompletion);
  ASSERT_TRUE(events.has_value());
  EXPECT_TRUE(events->ends_with("data: [DONE]\n\n"));
  EXPECT_NE(events->find(R"("object":"chat.completion.chunk")"), std::string::npos);
  // Token usage travels in a chunk of its own with an empty choices list, which the collector must
  // accept without taking it for a choice.
  EXPECT_NE(events->find(R"("choices":[],)"), std::string::npos) << "the usage chunk";
  const auto collected = collect_chat_events(*events);
  ASSERT_TRUE(collected.has_value()) << *events;
  // The chunks carry a different object value, so equality also shows that the collector restores
  // chat.completion.
  EXPECT_EQ(normalised(*collected), normalised(kCompletion));
}

// This form closes with a message_stop event, where the chat form has its [DONE] marker.
TEST(AnswerStreams, MessagesAnswerStreamsAndCollectsBack) {
  const auto events = messages_events(kMessage);
  ASSERT_TRUE(events.has_value());
  EXPECT_TRUE(events->starts_with("event: message_start\n"));
  EXPECT_TRUE(events->ends_with("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"));
  const auto collected = collect_messages_events(*events);
  ASSERT_TRUE(collected.has_value()) << *events;
  EXPECT_EQ(normalised(*collected), normalised(kMessage));
}

TEST(AnswerStreams, StreamsCutShortCollectNothing) {
  const auto chat = *chat_completion_events(kCompletion);
  // Every chunk is still whole, finish reason included; only the end marker is gone, and that
  // alone must make the answer unusable.
  const auto without_done = chat.substr(0, chat.find("data: [DONE]"));
  EXPECT_FALSE(collect_chat_events(without_done).has_value());
  // The + 2 keeps the blank line that closes the first event, so the marker after it is read as an
  // event of its own.
  const auto first_chunk_only = chat.substr(0, chat.find("\n\n") + 2) + "data: [DONE]\n\n";
  EXPECT_FALSE(collect_chat_events(first_chunk_only).has_value()) << "no finish reason";
  const auto messages = *messages_events(kMessage);
  EXPECT_FALSE(collect_messages_events(messages.substr(0, messages.find("event: message_stop"))).has_value());
  // An error event followed by a proper end marker is still not an answer, so nothing may be
  // collected from it.
  EXPECT_FALSE(collect_chat_events("data: {\"error\":{\"message\":\"overloaded\"}}\n\ndata: [DONE]\n\n").has_value());

  StreamCollector collector(StreamCollector::Form::Chat);
  // Ten bytes end inside the first event, so the collector has to hold the unfinished part until
  // the next feed.
  collector.feed(chat.substr(0, 10));
  collector.feed(chat.substr(10));
  EXPECT_TRUE(collector.finish().has_value()) << "pieces split anywhere";
}

}  // namespace
}  // namespace qf::cache
