// The Ollama dialect's translation both ways: requests into chat completion
// requests, answers and stream chunks into Ollama's JSON and NDJSON lines,
// and errors in its shape.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ollama/answer.hpp"
#include "ollama/endpoints.hpp"
#include "ollama/errors.hpp"
#include "ollama/intake.hpp"
#include "types/json_parse.hpp"
#include "types/json_write.hpp"

namespace qf::ollama {
namespace {

// Puts every outcome into one string, so the table can hold results and errors in the same column.
// A body that is not JSON gives "unparsed", which no row expects, so a typing slip in a row shows
// up as such.
std::string translated(Endpoint endpoint, std::string_view body) {
  auto parsed = types::parse_json(body);
  if (!parsed) return "unparsed";
  auto out = translate(endpoint, *parsed);
  if (!out) return "error: " + out.error().message;
  return types::to_json(*out);
}

// Expected texts list their keys alphabetically whatever the order in the request, because the
// translated value is written out by to_json.
TEST(OllamaTranslate, Requests) {
  struct Case {
    const char* name;
    Endpoint endpoint;
    std::string body;
    std::string expected;
  };
  // Settings without a chat counterpart, such as num_ctx, repeat_penalty, keep_alive and think,
  // are dropped without an error. num_predict becomes max_tokens, but -1 means no limit and leaves
  // the key out. Ollama's tool calls here carry no id, so the call gets "call_0", and the tool
  // answer is tied to it through its tool name. Images come without a type as well; the one in the
  // data URL follows from how the base64 text begins.
  const Case cases[] = {
      {"stream defaults to true", Endpoint::Chat, R"({"model":"m","messages":[{"role":"user","content":"hi"}]})",
       R"({"messages":[{"content":"hi","role":"user"}],"model":"m","stream":true})"},
      {"options by their chat names", Endpoint::Chat,
       R"({"model":"m","messages":[],"stream":false,"keep_alive":"5m","think":true,"options":{"temperature":0.5,"top_p":0.9,"top_k":40,"num_predict":128,"stop":["\n\n"],"seed":7,"num_ctx":8192,"repeat_penalty":1.1}})",
       R"({"max_tokens":128,"messages":[],"model":"m","seed":7,"stop":["\n\n"],"stream":false,"temperature":0.5,"top_k":40,"top_p":0.9})"},
      {"unlimited num_predict and a single stop", Endpoint::Chat,
       R"({"model":"m","messages":[],"options":{"num_predict":-1,"stop":"END"}})",
       R"({"messages":[],"model":"m","stop":["END"],"stream":true})"},
      {"images become data URLs", Endpoint::Chat,
       R"({"model":"m","messages":[{"role":"user","content":"what is it","images":["iVBORw0KGgo","/9j/4AAQ"]}]})",
       R"({"messages":[{"content":[{"text":"what is it","type":"text"},{"image_url":{"url":"data:image/png;base64,iVBORw0KGgo"},"type":"image_url"},{"image_url":{"url":"data:image/jpeg;base64,/9j/4AAQ"},"type":"image_url"}],"role":"user"}],"model":"m","stream":true})"},
      {"format json", Endpoint::Chat, R"({"model":"m","messages":[],"format":"json"})",
       R"({"messages":[],"model":"m","response_format":{"type":"json_object"},"stream":true})"},
      {"format schema", Endpoint::Chat, R"({"model":"m","messages":[],"format":{"type":"object"}})",
       R"({"messages":[],"model":"m","response_format":{"json_schema":{"name":"response","schema":{"type":"object"}},"type":"json_schema"},"stream":true})"},
      {"tools, calls and the tool answer", Endpoint::Chat,
       R"({"model":"m","tools":[{"type":"function","function":{"name":"get","parameters":{"type":"object"}}}],"messages":[{"role":"user","content":"x"},{"role":"assistant","content":"","tool_calls":[{"function":{"name":"get","arguments":{"city":"Oslo"}}}]},{"role":"tool","tool_name":"get","content":"cold"}]})",
       R"({"messages":[{"content":"x","role":"user"},{"content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{\"city\":\"Oslo\"}","name":"get"},"id":"call_0","type":"function"}]},{"content":"cold","role":"tool","tool_call_id":"call_0"}],"model":"m","stream":true,"tools":[{"function":{"name":"get","parameters":{"type":"object"}},"type":"function"}]})"},
      {"generate with system and prompt", Endpoint::Generate,
       R"({"model":"m","system":"be brief","prompt":"why","stream":false})",
       R"({"messages":[{"content":"be brief","role":"system"},{"content":"why","role":"user"}],"model":"m","stream":false})"},
      {"generate with a suffix", Endpoint::Generate, R"({"model":"m","prompt":"def f(","suffix":"):"})",
       R"({"messages":[{"content":"Write the text that belongs between the prefix and the suffix below. Answer with that text only.\n<prefix>def f(</prefix>\n<suffix>):</suffix>","role":"user"}],"model":"m","stream":true})"},
      {"no model", Endpoint::Chat, R"({"messages":[]})", "error: model is required"},
      {"bad format", Endpoint::Chat, R"({"model":"m","format":"yaml"})",
       R"(error: invalid request: format must be "json" or a JSON schema object)"},
      {"bad role", Endpoint::Chat, R"({"model":"m","messages":[{"role":"robot","content":"x"}]})",
       "error: invalid request: messages[0] has no valid role"},
      {"image not text", Endpoint::Generate, R"({"model":"m","prompt":"x","images":[1]})",
       "error: invalid request: images must be base64 strings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(translated(c.endpoint, c.body), c.expected);
  }
}

// created_at and the durations vary; everything else is fixed.
std::string without_times(std::string text) {
  // Text that is not JSON comes back with a prefix, so the comparison fails and shows it.
  auto parsed = types::parse_json(text);
  if (!parsed) return "not json: " + text;
  auto* object = std::get_if<types::JsonObject>(&parsed->v);
  // Error lines carry no times and are returned as they are.
  if (object == nullptr || object->contains("error")) return text;
  for (const auto* key : {"created_at", "total_duration", "prompt_eval_duration", "eval_duration"}) {
    // Only created_at is required. The durations may be missing, since the lines before the last
    // one of a stream do not have them. load_duration is not removed because it is a fixed 0 in
    // the expected texts.
    if (object->erase(key) == 0 && std::string_view(key) == "created_at") return "no created_at: " + text;
  }
  // Writing the parsed value again also evens out spacing and key order, so the expected texts do
  // not depend on how the line was first put together.
  return types::to_json(*parsed);
}

TEST(OllamaTranslate, ReadRequestDecodesTheChatRequest) {
  auto intake = read_request(Endpoint::Chat, R"({"model":"m","messages":[{"role":"user","content":"hi"}]})");
  ASSERT_TRUE(intake);
  // The request names no stream setting, so this is Ollama's default of true; it has to show both
  // here and in the chat request passed on.
  EXPECT_TRUE(intake->stream);
  EXPECT_EQ(intake->model, "m");
  EXPECT_EQ(intake->chat.messages.size(), 1u);
  EXPECT_EQ(intake->chat.stream, std::optional<bool>(true));
  EXPECT_FALSE(read_request(Endpoint::Chat, "{not json"));
  // Nothing to answer: a client loading the model.
  const std::pair<Endpoint, const char*> loads[] = {
      {Endpoint::Chat, R"({"model":"m","messages":[]})"}, {Endpoint::Chat, R"({"model":"m"})"},
      {Endpoint::Generate, R"({"model":"m"})"}, {Endpoint::Generate, R"({"model":"m","prompt":""})"}};
  for (const auto& [endpoint, body] : loads) {
    auto load = read_request(endpoint, body);
    // Stops the test before an empty result is dereferenced.
    ASSERT_TRUE(load) << body;
    EXPECT_TRUE(load->load_only) << body;
  }
  // A system text alone counts as something to answer, even without a prompt.
  EXPECT_FALSE(read_request(Endpoint::Generate, R"({"model":"m","system":"s"})")->load_only);
  EXPECT_EQ(without_times(load_answer(Endpoint::Generate, "m")),
            R"({"done":true,"done_reason":"load","model":"m","response":""})");
}

// Cuts the output at line feeds and strips the times from each line. Every line has to end in a
// line feed: what is left after the last one is marked as unterminated, which makes the comparison
// fail.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  for (auto lf = text.find('\n'); lf != std::string::npos; lf = text.find('\n', pos)) {
    lines.push_back(without_times(text.substr(pos, lf - pos)));
    // Continues after the line feed. For output that ends properly, pos finally equals the size
    // and nothing is left over.
    pos = lf + 1;
  }
  if (pos != text.size()) lines.push_back("unterminated: " + text.substr(pos));
  return lines;
}

TEST(OllamaTranslate, StreamLines) {
  struct Case {
    const char* name;
    Endpoint endpoint;
    std::vector<std::string> chunks;
    // Chooses how the stream ends: true calls fail, false calls finish. An error sent as a chunk
    // is a different matter and keeps this false.
    bool fails = false;
    std::vector<std::string> expected;
  };
  // The closing line shared by two rows. It says "stop" for the tool call row as well, although
  // the chunk there ended with "tool_calls".
  const std::string done_chat =
      R"({"done":true,"done_reason":"stop","eval_count":2,"load_duration":0,"message":{"content":"","role":"assistant"},"model":"m","prompt_eval_count":5})";
  // A chunk with only a role gives no line, and a finish reason does not yet close the answer,
  // because the usage may follow in a later chunk. The pieces of a tool call are held back and
  // joined, here {"ci and ty":"Oslo"}, then sent as one line with the arguments as an object.
  // Without usage, the generate row still expects an eval_count of 2 for its eight characters and
  // a prompt count of 0.
  const Case cases[] = {
      {"text pieces and usage",
       Endpoint::Chat,
       {R"({"choices":[{"delta":{"role":"assistant"}}]})", R"({"choices":[{"delta":{"content":"Hel"}}]})",
        R"({"choices":[{"delta":{"content":"lo"},"finish_reason":"stop"}]})",
        R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2}})"},
       false,
       {R"({"done":false,"message":{"content":"Hel","role":"assistant"},"model":"m"})",
        R"({"done":false,"message":{"content":"lo","role":"assistant"},"model":"m"})", done_chat}},
      {"tool call in pieces",
       Endpoint::Chat,
       {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"get","arguments":"{\"ci"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"ty\":\"Oslo\"}"}}]}}]})",
        R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":5,"completion_tokens":2}})"},
       false,
       {R"({"done":false,"message":{"content":"","role":"assistant","tool_calls":[{"function":{"arguments":{"city":"Oslo"},"name":"get"}}]},"model":"m"})",
        done_chat}},
      {"generate with length",
       Endpoint::Generate,
       {R"({"choices":[{"delta":{"content":"abcdefgh"},"finish_reason":"length"}]})"},
       false,
       {R"({"done":false,"model":"m","response":"abcdefgh"})",
        R"({"done":true,"done_reason":"length","eval_count":2,"load_duration":0,"model":"m","prompt_eval_count":0,"response":""})"}},
      {"upstream error inside the stream",
       Endpoint::Chat,
       {R"({"choices":[{"delta":{"content":"a"}}]})", R"({"error":{"message":"overloaded"}})"},
       false,
       {R"({"done":false,"message":{"content":"a","role":"assistant"},"model":"m"})", R"({"error":"overloaded"})"}},
      {"transfer broken off",
       Endpoint::Chat,
       {R"({"choices":[{"delta":{"content":"a"}}]})"},
       true,
       {R"({"done":false,"message":{"content":"a","role":"assistant"},"model":"m"})",
        R"({"error":"the upstream stream failed"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One writer serves the whole stream, as it has to remember tool call pieces, usage and the
    // finish reason from chunk to chunk. Each row needs a fresh one.
    LineWriter writer(c.endpoint, "m", Clock::now());
    std::string out;
    for (const auto& chunk : c.chunks) {
      auto parsed = types::parse_json(chunk);
      ASSERT_TRUE(parsed);
      // Output is appended, so out collects the lines of all chunks in order.
      writer.on_chunk(*parsed, out);
    }
    if (c.fails) {
      writer.fail("the upstream stream failed", out);
    } else {
      // Also called after an error chunk. The row for that case expects no closing line after the
      // error, so finish must add nothing then.
      writer.finish(out);
    }
    EXPECT_EQ(lines_of(out), c.expected);
  }
}

TEST(OllamaTranslate, PlainAnswers) {
  const std::string completion =
      R"({"model":"gpt","choices":[{"message":{"role":"assistant","content":"Hi","tool_calls":[{"id":"c","type":"function","function":{"name":"get","arguments":"{\"a\":1}"}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":3,"completion_tokens":1}})";
  // The answer names the model the client asked for, not the "gpt" in the completion. Tool call
  // arguments change from a JSON string to an object, and their ids are dropped.
  auto chat = plain_answer(Endpoint::Chat, completion, "asked", Clock::now());
  ASSERT_TRUE(chat);
  EXPECT_EQ(without_times(*chat),
            R"({"done":true,"done_reason":"stop","eval_count":1,"load_duration":0,"message":{"content":"Hi","role":"assistant","tool_calls":[{"function":{"arguments":{"a":1},"name":"get"}}]},"model":"asked","prompt_eval_count":3})");
  // The generate layout has no place for tool calls, so only the text remains of the same
  // completion.
  auto generate = plain_answer(Endpoint::Generate, completion, "asked", Clock::now());
  ASSERT_TRUE(generate);
  EXPECT_EQ(without_times(*generate),
            R"({"done":true,"done_reason":"stop","eval_count":1,"load_duration":0,"model":"asked","prompt_eval_count":3,"response":"Hi"})");
  // JSON without choices is no completion and gives no answer.
  EXPECT_FALSE(plain_answer(Endpoint::Chat, R"({"object":"list"})", "m", Clock::now()));
}

TEST(OllamaTranslate, Errors) {
  struct Case {
    unsigned status;
    std::string body;
    std::string expected;
  };
  // The message is looked for in several shapes: an error object, an error that is itself a
  // string, and plain text taken whole. An empty body falls back to the status code and its
  // standard phrase.
  const Case cases[] = {
      {429, R"({"error":{"message":"slow down","type":"rate_limit"}})", R"({"error":"slow down"})"},
      {404, R"({"error":"model \"x\" not found"})", R"({"error":"model \"x\" not found"})"},
      {500, "plain failure", R"({"error":"plain failure"})"},
      {503, "", R"({"error":"503 Service Unavailable"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The client needs Retry-After to know when to try again, so it has to survive the change of
    // shape.
    auto answer = error_answer_of(c.status, c.body, {{"Retry-After", "3"}, {"x-other", "1"}});
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.expected);
    // Has to stop the test on a wrong count, since the next line reads the second header.
    ASSERT_EQ(answer.headers.size(), 2u);
    EXPECT_EQ(answer.headers[1].name, "Retry-After");
  }
  std::string line;
  append_error_line("gone", line);
  // The line feed belongs to the result, so the line can go straight into an NDJSON stream.
  EXPECT_EQ(line, "{\"error\":\"gone\"}\n");
}

TEST(OllamaTranslate, ModelListAndEmbeddings) {
  // Local models come first and keep their fields. "llama3" is in both lists but appears once, as
  // the local entry; "gpt-4o" is added with placeholder details, so that its entry has a complete
  // shape.
  EXPECT_EQ(merged_tags(R"({"models":[{"name":"llama3","size":1}]})", {"gpt-4o", "llama3"}),
            R"({"models":[{"name":"llama3","size":1},{"details":{"families":["remote"],"family":"remote","format":"","parameter_size":"","parent_model":"","quantization_level":""},"digest":"","model":"gpt-4o","modified_at":"2024-01-01T00:00:00Z","name":"gpt-4o","size":0}]})");
  // An empty local answer counts as no models and still gives a valid list.
  EXPECT_EQ(merged_tags("", {}), R"({"models":[]})");
  // Only the model and the input are passed on, so "truncate" is dropped. The flag selects the
  // older request form, where the text comes as "prompt" and is renamed to "input".
  EXPECT_EQ(embeddings_request(R"({"model":"e","input":["a","b"],"truncate":true})", false),
            R"({"input":["a","b"],"model":"e"})");
  EXPECT_EQ(embeddings_request(R"({"model":"e","prompt":"a"})", true), R"({"input":"a","model":"e"})");
  const std::string answer =
      R"({"data":[{"embedding":[0.5,1.0],"index":0},{"embedding":[2.0,0.25],"index":1}],"usage":{"prompt_tokens":4}})";
  // Here the key order is part of the check, since the text is compared as written. The 9 given as
  // the last argument comes back as total_duration.
  EXPECT_EQ(embed_answer(answer, "e", false, 9),
            R"({"model":"e","embeddings":[[0.5,1.0],[2.0,0.25]],"total_duration":9,"load_duration":0,"prompt_eval_count":4})");
  // The older form holds a single vector, so only the first one is returned, without model, times
  // or counts.
  EXPECT_EQ(embed_answer(answer, "e", true, 9), R"({"embedding":[0.5,1.0]})");
  // An answer without data gives no result, not an empty list of vectors.
  EXPECT_FALSE(embed_answer("{}", "e", false, 9));
}

}  // namespace
}  // namespace qf::ollama
