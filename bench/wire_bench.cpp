// Decode and encode throughput of chat requests: a long coding-assistant
// conversation (~1 MiB) and a short request (~2 KB).

#include <benchmark/benchmark.h>

#include <string>

#include "types/chat.hpp"

namespace {

using namespace qf::types;

// Rich in characters JSON must escape (quotes, backslashes, newlines, tabs) and in multi-byte
// UTF-8, so the string paths of the codec do more than copy plain ASCII. The text must not contain
// a closing parenthesis followed directly by a double quote, which would end the raw string early.
const char* const kCode = R"(```cpp
// Résumé of the “parser” — naïve but fast ✓
#include <string>
std::string quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";  // 完成 🚀
}
	int tabs = 1;	// tab-indented line
```
)";

// Has to be valid JSON by itself: conversation() splices it into a request body and uses the
// decoded result without checking for an error.
const char* const kSchema =
    R"({"type":"object","properties":{"path":{"type":"string","description":"File path"},"start_line":{"type":"integer","minimum":1},"end_line":{"type":"integer"},"recursive":{"type":"boolean","default":false}},"required":["path"],"additionalProperties":false})";

ChatMessage text_message(MessageRole role, std::string text) {
  ChatMessage m;
  m.role = role;
  m.content.v = std::move(text);
  return m;
}

// Builds the fixed head of the request, then adds turns of four messages (question, tool call,
// tool result, answer) until the encoding reaches target_bytes. Each turn carries nine copies of
// kCode: three, two and four.
ChatCompletionRequest conversation(std::size_t target_bytes, int tool_count) {
  ChatCompletionRequest r;
  r.model = "gpt-4o-2024-08-06";
  r.temperature = 0.2f;
  r.max_tokens = 4096;
  r.stream = true;
  r.stream_options = StreamOptions{true};
  r.messages.push_back(text_message(
      MessageRole::System, "You are a careful coding assistant. Answer with code when useful.\n"));
  // Parses the schema by sending it through the request decoder as the unknown member "p", which
  // ends up as the first entry of extra. The temporary string behind the view lives until the end
  // of this statement.
  auto schema = decode_request(std::string_view(
      std::string(R"({"model":"m","messages":[],"p":)") + kSchema + "}"));
  r.tools.emplace();
  for (int i = 0; i < tool_count; ++i) {
    Tool tool{"function", {"tool_" + std::to_string(i), "Reads part of a file in the workspace.", {}}};
    tool.function.parameters = schema->extra.at(0).second;
    r.tools->push_back(std::move(tool));
  }
  r.tool_choice = ToolChoice{std::string("auto")};
  r.extra.emplace_back("user", JsonValue{std::string("dev-42")});
  // The size is tested before a turn is added, so the result can exceed the target by up to one
  // turn. Each test encodes the whole request again, which makes a large target slow to build.
  for (int turn = 0; encode_request(r).size() < target_bytes; ++turn) {
    std::string question = "Why does this fail on line " + std::to_string(turn) + "?\n";
    for (int k = 0; k < 3; ++k) question += kCode;
    r.messages.push_back(text_message(MessageRole::User, std::move(question)));
    ChatMessage call = text_message(MessageRole::Assistant, "");
    call.tool_calls.emplace();
    // The id must match the tool_call_id of the result below. The call names tool_1, which is
    // declared only when tool_count is at least 2; the callers pass 12 and 2.
    call.tool_calls->push_back(ToolCall{"call_" + std::to_string(turn), "function",
                                        {"tool_1", R"({"path":"src/main.cpp","start_line":10})"}});
    r.messages.push_back(std::move(call));
    ChatMessage result = text_message(MessageRole::Tool, std::string(kCode) + kCode);
    result.tool_call_id = "call_" + std::to_string(turn);
    r.messages.push_back(std::move(result));
    std::string answer = "The quote handling is wrong — here is a fix:\n";
    for (int k = 0; k < 4; ++k) answer += kCode;
    r.messages.push_back(text_message(MessageRole::Assistant, std::move(answer)));
  }
  return r;
}

// A typical single question: system prompt, one code block, two tools.
ChatCompletionRequest short_request() {
  // No encoding is smaller than 0 bytes, so the turn loop does not run and only the system prompt
  // and the two tools come back.
  ChatCompletionRequest r = conversation(0, 2);
  r.messages.push_back(text_message(MessageRole::User, std::string("Why does this not compile?\n") + kCode));
  return r;
}

// The first call builds both bodies, whichever is asked for, and later calls reuse them.
// Benchmarks call this ahead of their timed loop to keep that work out of the figures.
const std::string& body(bool large) {
  static const std::string big = encode_request(conversation(1 << 20, 12));
  static const std::string small = encode_request(short_request());
  return large ? big : small;
}

void BM_Decode(benchmark::State& state) {
  const std::string& json = body(state.range(0) != 0);
  for (auto _ : state) {
    auto r = decode_request(std::string_view(json));
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
  state.counters["body_bytes"] = static_cast<double>(json.size());
}

void BM_Encode(benchmark::State& state) {
  const auto request = *decode_request(std::string_view(body(state.range(0) != 0)));
  // Reused across iterations so that growing the buffer is mostly paid for once; BM_DecodeEncode
  // makes a new string each time and includes that cost.
  std::string out;
  for (auto _ : state) {
    out.clear();
    encode_request(request, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}

void BM_DecodeEncode(benchmark::State& state) {
  const std::string& json = body(state.range(0) != 0);
  for (auto _ : state) {
    auto r = decode_request(std::string_view(json));
    std::string out = encode_request(*r);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts the input once per iteration, although its bytes are both read and written.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}

// Argument 1 selects the body of about 1 MiB, 0 the short one.
BENCHMARK(BM_Decode)->Arg(1)->Arg(0);
BENCHMARK(BM_Encode)->Arg(1)->Arg(0);
BENCHMARK(BM_DecodeEncode)->Arg(1)->Arg(0);

}  // namespace

BENCHMARK_MAIN();
