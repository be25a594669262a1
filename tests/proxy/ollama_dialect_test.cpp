// Ollama's API at the root and under /ollama/api/, and the OpenAI embeddings
// and completions, through the real listener with loopback fakes: the
// routing of /api/chat and /api/generate, the translation both ways, the
// model list, embeddings, the anonymous profile and the errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat_test_support.hpp"
#include "types/json_parse.hpp"

namespace qf::test {
namespace {

const std::string kRemoteModel = "gpt-x";
const std::string kRemoteText = "Explain the history of the printing press";
// Sent with kRemoteModel, this prompt is answered by the local server while kRemoteText goes to
// the remote. The route expected in many cases below hangs on which of the two texts is used, so
// neither can be reworded freely.
const std::string kFastText = "list the files";
// The 7 prompt tokens and the text "Hello there" differ from the stream's 12 and "Hello", so a
// test can tell which form the fake sent.
const std::string kCompletion =
    R"({"id":"c1","model":"gpt-x","choices":[{"index":0,"message":{"role":"assistant","content":"Hello there"},"finish_reason":"stop"}],"usage":{"prompt_tokens":7,"completion_tokens":3}})";
// The usage arrives in an event of its own, after the one with the finish_reason. The closing
// Ollama line carries both the done_reason and the token counts, so it can be written only once
// the usage event has been read. The first event has a role and no text.
const std::vector<std::string> kEvents = {
    "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n\n",
    "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n",
    "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"},\"finish_reason\":\"stop\"}]}\n\n",
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":34}}\n\n",
    "data: [DONE]\n\n",
};

// A fake that answers chat completions (plain, or streamed when asked) and
// Ollama's own native paths.
Handler openai_and_ollama(std::string tags = R"({"models":[{"name":"llama3:8b","size":5}]})") {
  // tags is captured by copy because the handler lives on after this function has returned.
  return [tags](const RecordedRequest& request, Connection& connection) {
    const bool streamed = request.body.find("\"stream\":true") != std::string::npos;
    // This test must come before the one for "/completions", since a chat target ends with that
    // too and would get the text completion answer.
    if (request.target.ends_with("/chat/completions")) {
      if (streamed) {
        respond_event_stream(connection, kEvents, 0ms);
      } else {
        respond(connection, 200, {{"content-type", "application/json"}}, kCompletion);
      }
    } else if (request.target == "/api/tags") {
      respond(connection, 200, {{"content-type", "application/json"}}, tags);
    } else if (request.target == "/api/ps" || request.target == "/api/version") {
      // One body serves both paths. It is compared byte for byte after the relay, which shows that
      // the server passes it on unchanged.
      respond(connection, 200, {{"content-type", "application/json"}}, R"({"version":"0.6.0","models":[]})");
    } else if (request.target == "/api/embed") {
      respond(connection, 200, {}, R"({"model":"nomic","embeddings":[[0.1]],"prompt_eval_count":2})");
    } else if (request.target.ends_with("/embeddings")) {
      respond(connection, 200, {{"content-type", "application/json"}},
              R"({"object":"list","data":[{"object":"embedding","index":0,"embedding":[0.5,0.25]}],"usage":{"prompt_tokens":5,"total_tokens":5}})");
    } else if (request.target.ends_with("/completions")) {
      if (streamed) {
        respond_event_stream(connection,
                             {"data: {\"choices\":[{\"text\":\"x = 1\",\"index\":0}]}\n\n",
                              "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":4,\"completion_tokens\":2}}\n\n",
                              "data: [DONE]\n\n"},
                             0ms);
      } else {
        respond(connection, 200, {{"content-type", "application/json"}},
                R"({"choices":[{"text":"x = 1","index":0,"finish_reason":"stop"}],"usage":{"prompt_tokens":4,"completion_tokens":2}})");
      }
    } else {
      // /api/show ends up here as well, which gives the test for a local model's show its 404.
      respond(connection, 404, {}, R"({"error":"not found"})");
    }
  };
}

Config dialect_config(const FakeServer& remote, const FakeServer& local) {
  auto config = chat_config(remote.url(), local.url());
  // This upstream names its models, and that list is what sends "gpt-x" and "embed-x" to the
  // remote and puts them in /api/tags. Its URL ends in /v1, so the fake sees targets such as
  // /v1/embeddings.
  config.upstreams.push_back({"cloud", remote.url() + "/v1", std::nullopt, std::nullopt, {kRemoteModel, "embed-x"}});
  // Chat completions at the local server too, unless a test says otherwise.
  config.llm.kind = LocalServerKind::OpenAi;
  return config;
}

// The text comes in two pieces, "nat" and "ive", and the last line has empty content, done set and
// the counts 11 and 5. Each element ends in its own newline, so joining the three gives the exact
// body a client should receive.
const std::vector<std::string> kNativeLines = {
    "{\"model\":\"local-model\",\"created_at\":\"2025-01-01T00:00:00Z\",\"message\":{\"role\":\"assistant\",\"content\":\"nat\"},\"done\":false}\n",
    "{\"model\":\"local-model\",\"created_at\":\"2025-01-01T00:00:00Z\",\"message\":{\"role\":\"assistant\",\"content\":\"ive\"},\"done\":false}\n",
    "{\"model\":\"local-model\",\"created_at\":\"2025-01-01T00:00:00Z\",\"message\":{\"role\":\"assistant\",\"content\":\"\"},\"done\":true,\"done_reason\":\"stop\",\"prompt_eval_count\":11,\"eval_count\":5}\n",
};

// A local Ollama server: its own API only.
Handler ollama_native() {
  // /v1/chat/completions gets a 404 from this fake, so a test that uses it passes only if the
  // server spoke Ollama's own API.
  return [](const RecordedRequest& request, Connection& connection) {
    if (request.target == "/api/version") {
      respond(connection, 200, {{"content-type", "application/json"}}, R"({"version":"0.6.4"})");
    } else if (request.target == "/api/chat" && request.body.find("\"stream\":false") != std::string::npos) {
      respond(connection, 200, {{"content-type", "application/json"}},
              R"({"model":"local-model","created_at":"2025-01-01T00:00:00Z","message":{"role":"assistant","content":"native"},"done":true,"done_reason":"stop","prompt_eval_count":11,"eval_count":5})");
    } else if (request.target == "/api/chat") {
      // Reached by a /api/chat body without a literal "stream":false. The shared stream helper is
      // used with another content type, because the pieces are already whole lines and need no
      // event framing.
      respond_event_stream(connection, kNativeLines, 0ms, 200, {{"content-type", "application/x-ndjson"}});
    } else {
      respond(connection, 404, {}, R"({"error":"not found"})");
    }
  };
}

// model and text are pasted in without escaping, so they must not hold quotes, backslashes or
// control characters. The message brings an image, an option OpenAI also has (temperature) and one
// that only Ollama has (num_ctx), so tests can follow each of them through the translation.
std::string chat_request(std::string_view model, std::string_view text, bool stream) {
  return std::string(R"({"model":")") + std::string(model) + R"(","messages":[{"role":"user","content":")" +
         std::string(text) + R"(","images":["iVBORw0KGgo"]}],"options":{"temperature":0.2,"num_ctx":4096},"stream":)" +
         (stream ? "true" : "false") + "}";
}

// Splits at line feeds and parses each line by itself. A line that does not parse is recorded as a
// failure and left out of the result; the checks are EXPECT and not ASSERT because ASSERT cannot
// be used in a function that returns a value.
std::vector<types::JsonValue> ndjson(const std::string& body) {
  std::vector<types::JsonValue> lines;
  std::size_t pos = 0;
  for (auto lf = body.find('\n'); lf != std::string::npos; lf = body.find('\n', pos)) {
    auto parsed = types::parse_json(std::string_view(body).substr(pos, lf - pos));
    EXPECT_TRUE(parsed) << body;
    if (parsed) lines.push_back(std::move(*parsed));
    pos = lf + 1;
  }
  // pos stands just after the last line feed, so it equals the size only if the body ends with
  // one. For "{}\n{}" pos is 3 and the size 5, which fails. An empty body passes with no lines, so
  // callers check the number of lines themselves.
  EXPECT_EQ(pos, body.size()) << "unterminated line: " << body;
  return lines;
}

// Looks up a, or b inside a when b is given. The result is null if a member is missing or is not a
// string. It points into value, which therefore has to outlive it.
const std::string* text_at(const types::JsonValue& value, std::string_view a, std::string_view b = {}) {
  const auto* first = types::member(value, a);
  if (first == nullptr) return nullptr;
  if (b.empty()) return std::get_if<std::string>(&first->v);
  return types::string_member(*first, b);
}

// Returns 0 for a missing member and for one not stored as an unsigned integer, so a comparison
// with this result proves something only when the expected count is not zero.
std::uint64_t count_at(const types::JsonValue& value, std::string_view key) {
  const auto* member = types::member(value, key);
  const auto* n = member == nullptr ? nullptr : std::get_if<std::uint64_t>(&member->v);
  return n == nullptr ? 0 : *n;
}

// Every case starts its own fakes and server, so the request counts and token stats it checks
// start from zero.
TEST(OllamaDialect, ChatAndGenerateAreRoutedAndTranslated) {
  struct Case {
    const char* name;
    const char* path;
    std::string body;
    bool remote;      // which fake answers
    bool streamed;
    std::string text;  // what the client reads
    // 7 when the fake answered with kCompletion, 12 when it streamed kEvents.
    std::uint64_t prompt_eval_count;
  };
  // The second row names the remote model and is still answered locally because of its prompt; the
  // third names the local model and stays local with a prompt that would otherwise go remote. The
  // fourth leaves "stream" out and expects a stream, which is Ollama's default, so the server has
  // to ask the upstream for one explicitly.
  const Case cases[] = {
      {"chat remote plain", "/api/chat", chat_request(kRemoteModel, kRemoteText, false), true, false, "Hello there", 7},
      {"chat fast-routed local, streamed", "/api/chat", chat_request(kRemoteModel, kFastText, true), false, true,
       "Hello", 12},
      {"chat explicit local under /ollama", "/ollama/api/chat", chat_request(kLocalModel, kRemoteText, false), false,
       false, "Hello there", 7},
      {"generate remote, streamed by default", "/api/generate",
       R"({"model":"gpt-x","system":"terse","prompt":")" + kRemoteText + R"("})", true, true, "Hello", 12},
      {"generate remote plain", "/ollama/api/generate",
       R"({"model":"gpt-x","prompt":")" + kRemoteText + R"(","stream":false})", true, false, "Hello there", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer remote(openai_and_ollama());
    FakeServer local(openai_and_ollama());
    RunningServer server(dialect_config(remote, local));
    const bool generate = std::string_view(c.path).ends_with("generate");

    auto result = http_request(server.port(), "POST", c.path, {}, c.body);
    ASSERT_EQ(result.status, 200u) << result.body;
    ASSERT_NE(result.header("content-type"), nullptr);
    EXPECT_EQ(*result.header("content-type"), c.streamed ? "application/x-ndjson" : "application/json");
    ASSERT_NE(result.header("x-quillfen-route"), nullptr);
    // rfind with position 0 tests for a prefix, so the header may say more after "remote" or
    // "local".
    EXPECT_EQ(result.header("x-quillfen-route")->rfind(c.remote ? "remote" : "local", 0), 0u);

    std::vector<types::JsonValue> lines;
    // A plain answer is stored as a single line, so the checks below cover both forms: its one
    // object is also the last and must have done set.
    if (c.streamed) {
      lines = ndjson(result.body);
    } else {
      auto parsed = types::parse_json(result.body);
      ASSERT_TRUE(parsed) << result.body;
      lines.push_back(std::move(*parsed));
    }
    ASSERT_FALSE(lines.empty());
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const auto& line = lines[i];
      const bool last = i + 1 == lines.size();
      ASSERT_NE(types::member(line, "done"), nullptr);
      // done must be true on the last line and false on those before it, since clients stop
      // reading there. std::get throws if the member is not a boolean.
      EXPECT_EQ(std::get<bool>(types::member(line, "done")->v), last);
      EXPECT_NE(text_at(line, "created_at"), nullptr);
      // Generate puts its text in a top-level "response", chat in message.content. The final line
      // needs the member too, even when it adds no text.
      const auto* piece = generate ? text_at(line, "response") : text_at(line, "message", "content");
      ASSERT_NE(piece, nullptr);
      text += *piece;
    }
    EXPECT_EQ(text, c.text);
    const auto& done = lines.back();
    EXPECT_EQ(*text_at(done, "done_reason"), "stop");
    EXPECT_EQ(count_at(done, "prompt_eval_count"), c.prompt_eval_count);
    EXPECT_NE(types::member(done, "total_duration"), nullptr);

    auto& answering = c.remote ? remote : local;
    auto& silent = c.remote ? local : remote;
    // Exactly one request at the expected fake and none at the other rules out a retry as well as
    // a wrong route.
    ASSERT_EQ(answering.requests().size(), 1u);
    EXPECT_EQ(silent.requests().size(), 0u);
    const auto sent = answering.requests()[0].body;
    EXPECT_EQ(answering.requests()[0].target, "/v1/chat/completions");
    // Only chat_request puts in an image and options; the generate bodies have neither.
    if (!generate) {
      // The bare base64 string of the Ollama message must arrive as a data URL with its image
      // type, the form OpenAI's image parts take.
      EXPECT_NE(sent.find(R"("url":"data:image/png;base64,iVBORw0KGgo")"), std::string::npos) << sent;
      EXPECT_NE(sent.find(R"("temperature":0.2)"), std::string::npos) << sent;
      // num_ctx has no counterpart in chat completions and must be dropped, whereas temperature is
      // lifted out of "options".
      EXPECT_EQ(sent.find("num_ctx"), std::string::npos) << sent;
    }
    const auto stats = stats_of(server);
    std::uint64_t counted = 0;
    // Summed over all models, because the name the tokens are booked under depends on which side
    // answered.
    for (const auto& [model, entry] : stats.per_model) counted += entry.input_tokens;
    EXPECT_EQ(counted, c.prompt_eval_count);
  }
}

// OpenAI sends the arguments as a string that contains JSON, Ollama as an object. The expected
// text shows the string parsed into {"city":"Oslo"} and the call's id and type left out. The tool
// definitions have the same shape in both dialects and reach the remote unchanged.
TEST(OllamaDialect, ToolCallsComeBackAsOllamaCalls) {
  FakeServer remote([](const RecordedRequest&, Connection& connection) {
    respond(connection, 200, {{"content-type", "application/json"}},
            R"({"choices":[{"message":{"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"weather","arguments":"{\"city\":\"Oslo\"}"}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":9,"completion_tokens":4}})");
  });
  FakeServer local(openai_and_ollama());
  RunningServer server(dialect_config(remote, local));
  const std::string body =
      R"({"model":"gpt-x","stream":false,"tools":[{"type":"function","function":{"name":"weather","parameters":{"type":"object"}}}],"messages":[{"role":"user","content":")" +
      kRemoteText + R"("}]})";
  auto result = http_request(server.port(), "POST", "/api/chat", {}, body);
  ASSERT_EQ(result.status, 200u) << result.body;
  EXPECT_NE(result.body.find(R"("tool_calls":[{"function":{"name":"weather","arguments":{"city":"Oslo"}}}])"),
            std::string::npos)
      << result.body;
  ASSERT_EQ(remote.requests().size(), 1u);
  EXPECT_NE(remote.requests()[0].body.find(R"("tools":[{"type":"function","function":{"name":"weather")"),
            std::string::npos)
      << remote.requests()[0].body;
}

// Each path is tried at the root and under /ollama, and both must behave alike. The tag list joins
// the local server's own models with those the upstream is configured with.
TEST(OllamaDialect, ModelListShowPsAndVersion) {
  FakeServer remote(openai_and_ollama());
  FakeServer local(openai_and_ollama());
  RunningServer server(dialect_config(remote, local));
  for (const std::string prefix : {"", "/ollama"}) {
    SCOPED_TRACE(prefix);
    auto tags = http_request(server.port(), "GET", prefix + "/api/tags");
    EXPECT_EQ(tags.status, 200u);
    EXPECT_NE(tags.body.find(R"("name":"llama3:8b")"), std::string::npos) << tags.body;
    EXPECT_NE(tags.body.find(R"("name":"gpt-x")"), std::string::npos) << tags.body;
    EXPECT_NE(tags.body.find(R"("name":"embed-x")"), std::string::npos) << tags.body;

    // The local fake has no /api/show, so a 200 for "gpt-x" can only have been put together by the
    // server itself.
    auto show = http_request(server.port(), "POST", prefix + "/api/show", {}, R"({"model":"gpt-x"})");
    EXPECT_EQ(show.status, 200u);
    EXPECT_NE(show.body.find(R"("family":"remote")"), std::string::npos) << show.body;

    auto show_local = http_request(server.port(), "POST", prefix + "/api/show", {}, R"({"model":"llama3:8b"})");
    // The local model's show gets the 404 that the fake gives for paths it does not know.
    EXPECT_EQ(show_local.status, 404u);

    for (const std::string path : {"/api/ps", "/api/version"}) {
      auto relayed = http_request(server.port(), "GET", prefix + path);
      EXPECT_EQ(relayed.status, 200u);
      EXPECT_EQ(relayed.body, R"({"version":"0.6.0","models":[]})");
    }
  }
  // Show of a remote model never asks the local server.
  for (const auto& request : local.requests()) EXPECT_NE(request.body, R"({"model":"gpt-x"})");
}

// The list can do without its local part, since the upstream's models come from the configuration.
// /api/ps has nothing to fall back on and turns into a 502 in Ollama's error shape.
TEST(OllamaDialect, TagsListRemoteModelsWhileTheLocalServerIsAway) {
  FakeServer remote(openai_and_ollama());
  auto config = chat_config(remote.url(), "http://127.0.0.1:" + std::to_string(unused_port()));
  config.upstreams.push_back({"cloud", remote.url() + "/v1", std::nullopt, std::nullopt, {kRemoteModel}});
  RunningServer server(config);
  auto tags = http_request(server.port(), "GET", "/api/tags");
  EXPECT_EQ(tags.status, 200u);
  EXPECT_NE(tags.body.find(R"("name":"gpt-x")"), std::string::npos) << tags.body;
  auto ps = http_request(server.port(), "GET", "/api/ps");
  EXPECT_EQ(ps.status, 502u);
  // Only the beginning is compared, as the reason after it depends on how the connection failed.
  EXPECT_EQ(ps.body.rfind(R"({"error":"Upstream error: Ollama passthrough failed: )", 0), 0u) << ps.body;
}

TEST(OllamaDialect, EmbeddingsLocallyOrRemotely) {
  struct Case {
    const char* path;
    std::string body;
    bool remote;
    // The path the answering fake must see, which tells a native call from a translated one.
    std::string target;
    std::string expected;
  };
  // "nomic" is in no upstream's list and goes to the local server's own /api/embed. "embed-x" is
  // listed and goes to /v1/embeddings, with the answer turned back: /api/embed returns a list of
  // vectors, [[0.5,0.25]], while /api/embeddings takes one prompt and returns the bare vector,
  // [0.5,0.25]. The row with [[1,2,3]] sends token numbers in place of text.
  const Case cases[] = {
      {"/api/embed", R"({"model":"nomic","input":"a"})", false, "/api/embed",
       R"({"model":"nomic","embeddings":[[0.1]],"prompt_eval_count":2})"},
      {"/api/embed", R"({"model":"embed-x","input":["a"]})", true, "/v1/embeddings", "embeddings\":[[0.5,0.25]]"},
      {"/ollama/api/embeddings", R"({"model":"embed-x","prompt":"a"})", true, "/v1/embeddings",
       R"({"embedding":[0.5,0.25]})"},
      {"/v1/embeddings", R"({"model":"embed-x","input":[[1,2,3]]})", true, "/v1/embeddings", R"("prompt_tokens":5)"},
      {"/v1/embeddings", R"({"model":"local-model","input":"a"})", false, "/v1/embeddings", R"("prompt_tokens":5)"},
  };
  for (const auto& c : cases) {
    // The inner parentheses make a std::string first; path and " " are both plain character arrays
    // or pointers and cannot be added to each other.
    SCOPED_TRACE(c.path + (" " + c.body));
    FakeServer remote(openai_and_ollama());
    FakeServer local(openai_and_ollama());
    RunningServer server(dialect_config(remote, local));
    auto result = post_json(server.port(), c.path, c.body);
    EXPECT_EQ(result.status, 200u) << result.body;
    EXPECT_NE(result.body.find(c.expected), std::string::npos) << result.body;
    auto& answering = c.remote ? remote : local;
    ASSERT_EQ(answering.requests().size(), 1u);
    EXPECT_EQ((c.remote ? local : remote).requests().size(), 0u);
    EXPECT_EQ(answering.requests()[0].target, c.target);
    // The OpenAI route forwards the input as the client sent it.
    if (std::string_view(c.path) == "/v1/embeddings") {
      // Compared as bytes, so even parsing the body and writing it out again in another key order
      // would fail.
      EXPECT_EQ(answering.requests()[0].body, c.body);
    }
  }
}

TEST(OllamaDialect, CompletionsPlainStreamedAndFillInTheMiddle) {
  FakeServer remote(openai_and_ollama());
  FakeServer local(openai_and_ollama());
  RunningServer server(dialect_config(remote, local));

  auto plain = post_json(server.port(), "/v1/completions", R"({"model":"gpt-x","prompt":"x ="})");
  EXPECT_EQ(plain.status, 200u);
  EXPECT_NE(plain.body.find("x = 1"), std::string::npos);

  auto streamed = post_json(server.port(), "/v1/completions", R"({"model":"gpt-x","prompt":"x =","stream":true})");
  EXPECT_EQ(streamed.status, 200u);
  EXPECT_NE(streamed.body.find("data: [DONE]"), std::string::npos) << streamed.body;
  ASSERT_EQ(remote.requests().size(), 2u);
  // The client did not ask for usage. The server has to add this option, as an OpenAI stream
  // reports no token counts without it and the stats below would lack this request.
  EXPECT_NE(remote.requests()[1].body.find(R"("stream_options":{"include_usage":true})"), std::string::npos);
  EXPECT_EQ(remote.requests()[1].target, "/v1/completions");

  // The suffix makes this a fill-in-the-middle request. It names the local model, so the remote's
  // count stays at the two requests above.
  auto fim = post_json(server.port(), "/v1/completions",
                       R"({"model":"local-model","prompt":"def f(","suffix":"):","stream":true})");
  EXPECT_EQ(fim.status, 200u);
  ASSERT_EQ(local.requests().size(), 1u);
  EXPECT_EQ(local.requests()[0].target, "/v1/completions");

  const auto stats = stats_of(server);
  ASSERT_TRUE(stats.per_model.contains(kRemoteModel));
  // Two remote completions with 4 prompt and 2 completion tokens each, one plain and one streamed,
  // make 8 and 4. The local request must not be added here.
  EXPECT_EQ(stats.per_model.at(kRemoteModel).input_tokens, 8u);
  EXPECT_EQ(stats.per_model.at(kRemoteModel).output_tokens, 4u);
}

// The local server's port has no listener while the remote is up and could answer, so the 502 and
// the empty request list show that the server does not fall back here. The streamed variant must
// fail with a status too, so no 200 may be sent before the local server has answered.
TEST(OllamaDialect, FillInTheMiddleForTheLocalModelNeverGoesRemote) {
  FakeServer remote(openai_and_ollama());
  auto config = chat_config(remote.url(), "http://127.0.0.1:" + std::to_string(unused_port()));
  RunningServer server(config);
  for (const bool stream : {false, true}) {
    auto result = post_json(server.port(), "/v1/completions",
                            std::string(R"({"model":"local-model","prompt":"a","suffix":"b","stream":)") +
                                (stream ? "true" : "false") + "}");
    EXPECT_EQ(result.status, 502u) << result.body;
  }
  EXPECT_EQ(remote.requests().size(), 0u);
}

TEST(OllamaDialect, AnonymousProfile) {
  struct Case {
    const char* name;
    std::optional<std::string> anonymous;
    std::optional<std::string> authorization;
    unsigned status;
  };
  // The third row is the one that matters most: a key that is sent but wrong is refused and not
  // treated as anonymous, so the guest profile applies only when there is no key at all. Both
  // profiles exist in every case; what varies is whether guest is named as the anonymous one.
  const Case cases[] = {
      {"no key, no anonymous profile", std::nullopt, std::nullopt, 401},
      {"no key, anonymous profile", "guest", std::nullopt, 200},
      {"wrong key, anonymous profile", "guest", "Bearer wrong-key-123456", 401},
      {"right key", std::nullopt, "Bearer team-key-123456", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer remote(openai_and_ollama());
    FakeServer local(openai_and_ollama());
    auto config = dialect_config(remote, local);
    config.api_key_profiles.push_back({"team", "team-key-123456", {}, false});
    config.api_key_profiles.push_back({"guest", "guest-key-123456", {}, false});
    config.server.ollama_anonymous_profile = c.anonymous;
    RunningServer server(config);
    net::Headers headers;
    if (c.authorization) headers.push_back({"authorization", *c.authorization});
    auto result = http_request(server.port(), "POST", "/api/chat", headers,
                               chat_request(kRemoteModel, kRemoteText, false));
    EXPECT_EQ(result.status, c.status) << result.body;
    if (c.status == 401) {
      EXPECT_EQ(result.body, R"({"error":"Unauthorized: Invalid or missing API key"})");
      // Nothing reached the remote, so the key is checked before the request is forwarded.
      EXPECT_EQ(remote.requests().size(), 0u);
      // The OpenAI routes never take the anonymous profile.
      auto embeddings = post_json(server.port(), "/v1/embeddings", R"({"model":"embed-x","input":"a"})", headers);
      EXPECT_EQ(embeddings.status, 401u);
    } else {
      const auto stats = stats_of(server);
      // The usage is booked under the profile that was applied: guest for the anonymous request,
      // team for the one with a key.
      EXPECT_TRUE(stats.per_profile.contains(c.anonymous ? *c.anonymous : "team"));
    }
  }
}

TEST(OllamaDialect, ErrorsInOllamasShape) {
  struct Case {
    const char* name;
    std::string body;
    unsigned upstream_status;  // 0: the remote is stopped
    unsigned status;
    std::string expected;
  };
  // In the first two rows the fake would answer 200, so the 400 has to come from the server's own
  // check of the body. The 429 rows show OpenAI's nested {"error":{"message":...}} flattened to
  // Ollama's plain string. With a stream requested the result is the same, since the upstream
  // refuses before any line has been sent.
  const Case cases[] = {
      {"bad body", "{not json", 200, 400, R"({"error":"invalid request: )"},
      {"no model", R"({"messages":[]})", 200, 400, R"({"error":"model is required"})"},
      {"upstream 429", chat_request(kRemoteModel, kRemoteText, false), 429, 429, R"({"error":"slow down"})"},
      {"upstream 429 streamed", chat_request(kRemoteModel, kRemoteText, true), 429, 429, R"({"error":"slow down"})"},
      {"remote stopped", chat_request(kRemoteModel, kRemoteText, false), 0, 502, R"({"error":"Upstream error: )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Capturing c by reference is fine because the fake is destroyed at the end of the same loop
    // pass.
    FakeServer remote([&c](const RecordedRequest&, Connection& connection) {
      respond(connection, c.upstream_status, {{"retry-after", "2"}}, R"({"error":{"message":"slow down"}})");
    });
    FakeServer local(openai_and_ollama());
    auto config = dialect_config(remote, local);
    // Both addresses are moved to the dead port, so neither the default upstream nor the named one
    // can still lead to the live fake.
    if (c.upstream_status == 0) {
      const auto stopped = "http://127.0.0.1:" + std::to_string(unused_port()) + "/v1";
      config.server.upstream_url = stopped;
      config.upstreams[0].url = stopped;
    }
    RunningServer server(config);
    auto result = http_request(server.port(), "POST", "/api/chat", {}, c.body);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.body.rfind(c.expected, 0), 0u) << result.body;
    // The wait the upstream asks for has to survive the rewriting of the error body, as the client
    // uses it to time its next try.
    if (c.upstream_status == 429) {
      ASSERT_NE(result.header("retry-after"), nullptr);
      EXPECT_EQ(*result.header("retry-after"), "2");
    }
  }
}

// The 200 has gone out with the first line, so the break can no longer change the status. The text
// received so far, "par", is kept and an error line follows it. The server must also end its own
// answer properly: http_request has to return normally and ndjson checks that the last line is
// complete.
TEST(OllamaDialect, BrokenStreamEndsWithAnErrorLine) {
  FakeServer remote([](const RecordedRequest&, Connection& connection) {
    connection.send("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n");
    connection.send(chunk("data: {\"choices\":[{\"delta\":{\"content\":\"par\"}}]}\n\n"));
    connection.reset();
  });
  FakeServer local(openai_and_ollama());
  RunningServer server(dialect_config(remote, local));
  auto result = http_request(server.port(), "POST", "/api/chat", {}, chat_request(kRemoteModel, kRemoteText, true));
  EXPECT_EQ(result.status, 200u);
  const auto lines = ndjson(result.body);
  ASSERT_EQ(lines.size(), 2u) << result.body;
  EXPECT_EQ(*text_at(lines[0], "message", "content"), "par");
  ASSERT_NE(text_at(lines[1], "error"), nullptr) << result.body;
}

TEST(OllamaDialect, LocalOllamaServerIsSpokenToNatively) {
  struct Case {
    const char* name;
    LocalServerKind kind;
    std::string model;
    std::string text;
    bool stream;
  };
  // The first row leaves the kind open, and the fake's answer at /api/version is what identifies
  // it as Ollama. The second row sets the kind and names the remote model, so it also covers a
  // request that reaches the local server through its prompt alone.
  const Case cases[] = {
      {"asked at /api/version, explicit local model", LocalServerKind::Auto, kLocalModel, kRemoteText, false},
      {"configured, fast-routed and streamed", LocalServerKind::Ollama, kRemoteModel, kFastText, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer remote(openai_and_ollama());
    FakeServer local(ollama_native());
    auto config = dialect_config(remote, local);
    // Replaces the OpenAi kind that dialect_config has set, which would send the request to a path
    // this fake does not serve.
    config.llm.kind = c.kind;
    RunningServer server(config);
    auto result = http_request(server.port(), "POST", "/api/chat", {}, chat_request(c.model, c.text, c.stream));
    ASSERT_EQ(result.status, 200u) << result.body;
    EXPECT_EQ(*result.header("content-type"), c.stream ? "application/x-ndjson" : "application/json");
    if (c.stream) {
      // Both sides speak the same format, so the stream must arrive byte for byte, with the local
      // server's own timestamps.
      EXPECT_EQ(result.body, kNativeLines[0] + kNativeLines[1] + kNativeLines[2]);
    } else {
      EXPECT_NE(result.body.find(R"("content":"native")"), std::string::npos) << result.body;
    }
    EXPECT_EQ(remote.requests().size(), 0u);
    std::vector<RecordedRequest> chats;
    // Requests other than the chat, such as the question at /api/version, are recorded by the fake
    // as well and must not disturb the count.
    for (const auto& request : local.requests()) {
      if (request.target == "/api/chat") chats.push_back(request);
    }
    ASSERT_EQ(chats.size(), 1u);
    // Ollama's own options reach it; the local model is named.
    EXPECT_NE(chats[0].body.find(R"("num_ctx":4096)"), std::string::npos) << chats[0].body;
    // In the second row the client asked for "gpt-x", which the local server does not have, so the
    // name must be replaced before the request is sent on.
    EXPECT_NE(chats[0].body.find(R"("model":"local-model")"), std::string::npos) << chats[0].body;
    EXPECT_NE(chats[0].body.find(R"("images":["iVBORw0KGgo"])"), std::string::npos) << chats[0].body;
    const auto stats = stats_of(server);
    ASSERT_TRUE(stats.per_model.contains(kLocalModel));
    // Taken from prompt_eval_count and eval_count, the native counterparts of OpenAI's usage, and
    // booked under the local model whatever name the client sent.
    EXPECT_EQ(stats.per_model.at(kLocalModel).input_tokens, 11u);
    EXPECT_EQ(stats.per_model.at(kLocalModel).output_tokens, 5u);
  }
}

// The local kind is Ollama but its port has no listener. The client asked for a remote model and
// the prompt alone pointed to the local server, so a failed connection there must not reach the
// client.
TEST(OllamaDialect, FastRoutedRequestGoesRemoteWhenTheLocalOllamaIsAway) {
  FakeServer remote(openai_and_ollama());
  auto config = chat_config(remote.url(), "http://127.0.0.1:" + std::to_string(unused_port()));
  config.upstreams.push_back({"cloud", remote.url() + "/v1", std::nullopt, std::nullopt, {kRemoteModel}});
  config.llm.kind = LocalServerKind::Ollama;
  RunningServer server(config);
  for (const bool stream : {false, true}) {
    auto result = http_request(server.port(), "POST", "/api/chat", {}, chat_request(kRemoteModel, kFastText, stream));
    EXPECT_EQ(result.status, 200u) << result.body;
    // "Hel" occurs in the plain "Hello there" and is also the first streamed piece, so one check
    // does for both forms.
    EXPECT_NE(result.body.find("Hel"), std::string::npos) << result.body;
  }
  // One remote request for each pass; the failed local attempts must not lead to a second one.
  EXPECT_EQ(remote.requests().size(), 2u);
  // An explicit local request has nowhere else to go.
  auto local_only = http_request(server.port(), "POST", "/api/chat", {}, chat_request(kLocalModel, kRemoteText, false));
  EXPECT_EQ(local_only.status, 502u);
  EXPECT_EQ(local_only.body.rfind(R"({"error":"Upstream error: Local LLM unavailable: )", 0), 0u) << local_only.body;
}

TEST(OllamaDialect, FastRoutedRequestGoesRemoteWhenTheLocalOllamaRunsOutOfContext) {
  FakeServer remote(openai_and_ollama());
  FakeServer local([](const RecordedRequest&, Connection& connection) {
    // The server has to recognise the overflow by this message, since a 400 alone could be any bad
    // request.
    respond(connection, 400, {{"content-type", "application/json"}}, R"({"error":"input exceeds the context length"})");
  });
  auto config = dialect_config(remote, local);
  config.llm.kind = LocalServerKind::Ollama;
  RunningServer server(config);
  auto result = http_request(server.port(), "POST", "/api/chat", {}, chat_request(kRemoteModel, kFastText, false));
  EXPECT_EQ(result.status, 200u) << result.body;
  // The kind is fixed, so no question at /api/version is added, and the overflow is not tried
  // again locally: one local request, then one remote.
  EXPECT_EQ(local.requests().size(), 1u);
  ASSERT_EQ(remote.requests().size(), 1u);
  // The remote path gets the conversation as the client sent it.
  EXPECT_NE(remote.requests()[0].body.find(kFastText), std::string::npos);
  auto metrics = http_request(server.port(), "GET", "/metrics");
  EXPECT_NE(metrics.body.find(R"(quillfen_fallbacks_total{reason="context_overflow"} 1)"), std::string::npos)
      << metrics.body;
}

// Each of the four routes is called once, so each label must stand at 1. The label follows the
// path the client used and not the side that answered, so it makes no difference where the short
// "hi" prompt is sent: both fakes can answer it.
TEST(OllamaDialect, MetricsLabelTheRoutes) {
  FakeServer remote(openai_and_ollama());
  FakeServer local(openai_and_ollama());
  RunningServer server(dialect_config(remote, local));
  http_request(server.port(), "POST", "/api/chat", {}, chat_request(kRemoteModel, kRemoteText, false));
  http_request(server.port(), "POST", "/api/generate", {}, R"({"model":"gpt-x","prompt":"hi","stream":false})");
  post_json(server.port(), "/v1/embeddings", R"({"model":"embed-x","input":"a"})");
  post_json(server.port(), "/v1/completions", R"({"model":"gpt-x","prompt":"a"})");
  auto metrics = http_request(server.port(), "GET", "/metrics");
  for (const auto* route : {"ollama_chat", "ollama_generate", "embeddings", "completions"}) {
    EXPECT_NE(metrics.body.find(std::string("route=\"") + route + "\",status_class=\"2xx\"} 1"), std::string::npos)
        << route << "\n"
        << metrics.body;
  }
}

}  // namespace
}  // namespace qf::test
