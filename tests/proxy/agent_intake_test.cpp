// What coding agents send, through the real server: instructions between the
// turns, system prompts larger than the local budget, their own headers, and
// requests the service refuses (logged once each).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat_test_support.hpp"

namespace qf::test {
namespace {

// Stands in for the local model where nothing is meant to listen, so a 200 in these tests has to
// come from the remote server.
std::string down_url() { return "http://127.0.0.1:" + std::to_string(unused_port()); }

// Carries choices and usage in full because the translated /v1/messages route has to turn it into
// an answer of the other format.
const char* kChatAnswer =
    R"({"id":"c1","model":"gpt-4o","choices":[{"message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":1}})";
const char* kAnthropicAnswer =
    R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-x","content":[{"type":"text","text":"hey"}],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":2,"output_tokens":1}})";

// One scripted server plays both upstreams, told apart by the request's model: "claude-x" goes to
// the Anthropic entry and arrives at /v1/messages, while "gpt-4o" arrives at /v1/chat/completions.
// The entry is added last, and ConfiguredUserAgentReplacesTheClients relies on that when it
// changes upstreams.back().
Config anthropic_config(const std::string& remote_url, const std::string& local_url) {
  auto config = chat_config(remote_url, local_url);
  UpstreamConfig upstream;
  upstream.name = "anthropic";
  upstream.url = remote_url + "/v1";
  upstream.models = {"claude-x"};
  upstream.api = UpstreamApi::Anthropic;
  config.upstreams.push_back(upstream);
  return config;
}

// A Claude Code style first request: a system entry with cache_control
// inside `messages`, between the turns.
std::string agent_messages_body(std::string_view model) {
  // The last user turn has two text parts. The reminder is full of shell words and the real
  // question has none, so a router that read both parts together could take the turn for a shell
  // request.
  return std::string(R"({"model":")") + std::string(model) +
         R"(","max_tokens":64,"system":[{"type":"text","text":"You are an agent."}],"messages":[)"
         R"({"role":"user","content":"earlier question"},)"
         R"({"role":"assistant","content":"earlier answer"},)"
         R"({"role":"system","content":[{"type":"text","text":"env: linux","cache_control":{"type":"ephemeral"}}]},)"
         R"({"role":"user","content":[{"type":"text","text":"<system-reminder>run ls and grep to build the test</system-reminder>"},)"
         R"({"type":"text","text":"what does this project do?"}]}]})";
}

// Sends the same conversation twice, changing only the model, and then compares what the remote
// received: first a translated chat body, then an untouched one.
TEST(AgentIntake, SystemEntriesInsideMessagesAreAcceptedOnBothUpstreamKinds) {
  ScriptedServer remote;
  remote.script({200, {{"content-type", "application/json"}}, kChatAnswer});
  RunningServer server(anthropic_config(remote.url(), down_url()));
  LogCapture logs;

  // Translated: the entry is a system message in its place.
  auto translated = post_json(server.port(), "/v1/messages", agent_messages_body("gpt-4o"));
  EXPECT_EQ(translated.status, 200u) << translated.body;
  // Native: the body goes on as it came.
  remote.script({200, {{"content-type", "application/json"}}, kAnthropicAnswer});
  // Kept in a variable so that the body received can be compared with it byte for byte.
  const auto native_body = agent_messages_body("claude-x");
  auto native = post_json(server.port(), "/v1/messages", native_body);
  EXPECT_EQ(native.status, 200u) << native.body;

  const auto sent = remote.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "/v1/chat/completions");
  // The searched text runs from the assistant turn to the start of the next user turn, so it
  // proves the place of the system entry as well as its form: the list of parts has become a plain
  // string, and cache_control is gone.
  EXPECT_NE(sent[0].body.find(R"({"role":"assistant","content":"earlier answer"},{"role":"system","content":"env: linux"},{"role":"user")"),
            std::string::npos)
      << sent[0].body;
  EXPECT_EQ(sent[1].target, "/v1/messages");
  // Equality of the whole string also rules out parsing and writing the body again, which could
  // change spacing or key order.
  EXPECT_EQ(sent[1].body, native_body);
  // The agent's reminder is not what the person asked: no fast routing.
  EXPECT_FALSE(logs.contains("Fast routing"));
  EXPECT_FALSE(logs.contains("Request refused"));
}

TEST(AgentIntake, LocalModelNeverGetsACutWithoutTheQuestion) {
  // A system prompt that fills the local allowance (6144 tokens: 12,288
  // bytes) and a shell question: the cut would hold the system prompt alone.
  const std::string system(13000, 's');
  // Both ways of answering are covered because each has its own log wording; only the streamed
  // line ends in "to remote".
  const struct {
    const char* name;
    bool stream;
    const char* line;
  } cases[] = {
      {"plain", false,
       "Fast routing (non-stream): intent=SHELL conf=0.80 \u2014 the latest user message exceeds local budget, falling back"},
      {"streamed", true,
       "Fast routing: intent=SHELL conf=0.80 \u2014 the latest user message exceeds local budget, falling back to remote"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New servers for each row, so the request counts below start from zero.
    ScriptedServer local;
    ScriptedServer remote;
    if (c.stream) {
      // The smallest useful stream: one event without choices, then the end marker.
      remote.script({200, {{"content-type", "text/event-stream"}}, "data: {\"choices\":[]}\n\ndata: [DONE]\n\n"});
    } else {
      remote.script({200, {{"content-type", "application/json"}}, kChatAnswer});
    }
    RunningServer server(chat_config(remote.url(), local.url()));
    LogCapture logs;
    // The system text is spliced in without escaping, which works only because it is a run of the
    // letter s. Either ending closes the object, with or without the stream flag.
    const std::string body = R"({"model":"gpt-4o","messages":[{"role":"system","content":")" + system +
                             R"("},{"role":"user","content":"run git status in the shell"}])" +
                             (c.stream ? R"(,"stream":true})" : "}");
    auto result = post_chat(server, body);
    EXPECT_EQ(result.status, 200u) << result.body;
    // The log line shows that the question was classed as SHELL and fast routing was considered;
    // the empty list shows that the local server was then not asked at all, not even with a
    // shortened conversation.
    EXPECT_TRUE(local.requests().empty());
    ASSERT_EQ(remote.requests().size(), 1u);
    EXPECT_NE(remote.requests()[0].body.find("run git status"), std::string::npos);
    EXPECT_TRUE(logs.contains(c.line));
  }
}

// Sends one set of client headers over three routes. The first two requests are native and must
// pass the headers on; the third is translated and must not.
TEST(AgentIntake, NativeRoutesPassTheClientsOwnHeaders) {
  // The entry x-hop is dropped because the connection header names it, which makes it valid for a
  // single hop only. The value of x-binary holds bytes outside ASCII.
  const net::Headers client = {
      {"user-agent", "claude-cli/2.1.351 (external, cli)"},
      {"x-claude-code-session-id", "s-123"},
      {"session-id", "s-123"},
      {"x-app", "cli"},
      {"originator", "codex_exec"},
      {"x-codex-turn-metadata", "t1"},
      {"x-client-request-id", "r-9"},
      {"anthropic-beta", "b1"},
      // Never passed on.
      {"cookie", "c=1"},
      {"x-quillfen-bypass", "true"},
      {"x-forwarded-for", "10.0.0.1"},
      {"forwarded", "for=10.0.0.1"},
      {"proxy-authorization", "Basic eA=="},
      {"accept-encoding", "gzip"},
      {"connection", "keep-alive, x-hop"},
      {"x-hop", "1"},
      {"x-binary", "caf\xc3\xa9"},
  };
  const char* passed[] = {"user-agent", "x-claude-code-session-id", "session-id", "x-app", "originator",
                          "x-codex-turn-metadata", "x-client-request-id", "anthropic-beta"};
  const char* dropped[] = {"cookie", "x-quillfen-bypass", "x-forwarded-for", "forwarded", "proxy-authorization",
                           "accept-encoding", "x-hop", "x-binary"};

  ScriptedServer remote;
  // One answer serves all three: the native routes relay it as it came.
  remote.script({200, {{"content-type", "application/json"}}, kChatAnswer});
  RunningServer server(anthropic_config(remote.url(), down_url()));
  // Works on a copy of the list, so each request carries just the one key header given here and
  // the next call starts clean.
  auto with_key = [&](std::string key_header, std::string key) {
    auto headers = client;
    headers.push_back({std::move(key_header), std::move(key)});
    return headers;
  };
  EXPECT_EQ(post_json(server.port(), "/v1/messages", R"({"model":"claude-x","max_tokens":5,"messages":[{"role":"user","content":"hi"}]})",
                      with_key("x-api-key", "sk-c"))
                .status,
            200u);
  EXPECT_EQ(post_json(server.port(), "/v1/responses", R"({"model":"gpt-4o","input":"hi"})",
                      with_key("authorization", "Bearer sk-c"))
                .status,
            200u);
  // The translated chat route keeps its own header set.
  EXPECT_EQ(post_chat(server, chat_body("gpt-4o", "hi"), with_key("authorization", "Bearer sk-c")).status, 200u);

  const auto sent = remote.requests();
  // Has to stop the test on failure, since the lines below index into the list.
  ASSERT_EQ(sent.size(), 3u);
  // Covers the two native requests only; the translated one at index 2 is checked at the end.
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(sent[i].target);
    for (const char* name : passed) {
      // Stops the test before the next line dereferences the pointer.
      ASSERT_NE(sent[i].header(name), nullptr) << name;
      EXPECT_EQ(*sent[i].header(name), *net::find_header(client, name)) << name;
      // A count of one shows that the service adds no second copy, such as a user-agent of its own
      // beside the client's.
      EXPECT_EQ(sent[i].count(name), 1u) << name;
    }
    for (const char* name : dropped) EXPECT_EQ(sent[i].header(name), nullptr) << name;
    EXPECT_EQ(sent[i].count("content-type"), 1u);
  }
  EXPECT_EQ(*sent[0].header("x-api-key"), "sk-c");
  // The client's list holds no anthropic-version, so this value is filled in on the way.
  EXPECT_EQ(*sent[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(sent[0].header("authorization"), nullptr);
  EXPECT_EQ(*sent[1].header("authorization"), "Bearer sk-c");
  EXPECT_EQ(sent[1].header("x-api-key"), nullptr);
  // Both names are in the passed list for native routes, so their absence here marks the
  // difference between the two kinds of route.
  EXPECT_EQ(sent[2].header("x-claude-code-session-id"), nullptr);
  EXPECT_EQ(sent[2].header("originator"), nullptr);
}

TEST(AgentIntake, ConfiguredUserAgentReplacesTheClients) {
  ScriptedServer remote;
  remote.script({200, {{"content-type", "application/json"}}, kAnthropicAnswer});
  auto config = anthropic_config(remote.url(), down_url());
  // Set on the last upstream, the one that serves "claude-x", and before the server is built from
  // the configuration.
  config.upstreams.back().user_agent = "quillfen-test/1";
  RunningServer server(config);
  EXPECT_EQ(post_json(server.port(), "/v1/messages", R"({"model":"claude-x","max_tokens":5,"messages":[{"role":"user","content":"hi"}]})",
                      {{"user-agent", "claude-cli/2.1"}, {"x-app", "cli"}})
                .status,
            200u);
  ASSERT_EQ(remote.requests().size(), 1u);
  // The configured value has to replace the client's header; adding it would leave two.
  EXPECT_EQ(remote.requests()[0].count("user-agent"), 1u);
  EXPECT_EQ(*remote.requests()[0].header("user-agent"), "quillfen-test/1");
  // The setting affects only the user agent, and the client's other headers still pass.
  EXPECT_EQ(*remote.requests()[0].header("x-app"), "cli");
}

TEST(AgentIntake, EveryRefusalIsOneWarnLine) {
  ScriptedServer remote;
  auto config = chat_config(remote.url(), down_url());
  // With a key profile present, a request with a wrong key or none is refused with 401, so the
  // rows about malformed bodies send the valid key to get as far as the body check.
  config.api_key_profiles.push_back({"team", "sk-team", {}, false});
  RunningServer server(config);
  const net::Headers key = {{"authorization", "Bearer sk-team"}};
  // The expected line is only a part of the logged one, which leaves the parser's own wording
  // open. The chat route separates broken JSON (400) from a body that lacks a field (422), while
  // the messages and responses routes answer 400 to a body of the wrong shape.
  const struct {
    const char* path;
    std::string body;
    net::Headers headers;
    unsigned status;
    const char* line;
  } cases[] = {
      {"/v1/chat/completions", "{", key, 400, "Request refused: route=/v1/chat/completions status=400 error=Failed to parse"},
      {"/v1/chat/completions", R"({"model":"m"})", key, 422,
       "Request refused: route=/v1/chat/completions status=422 error=Failed to deserialize"},
      {"/v1/chat/completions", chat_body("m", "hi"), {{"authorization", "Bearer sk-wrong-key"}}, 401,
       "Request refused: route=/v1/chat/completions status=401 error=Unauthorized"},
      {"/v1/messages", R"({"model":"m","max_tokens":1,"messages":[{"role":"tool","content":"x"}]})", key, 400,
       "Request refused: route=/v1/messages status=400 error=messages[0].role: unknown variant `tool`"},
      {"/v1/messages", R"({"model":"m","max_tokens":1,"messages":[]})", {}, 401,
       "Request refused: route=/v1/messages status=401 error=Unauthorized"},
      {"/v1/messages/count_tokens", "[", key, 400, "Request refused: route=/v1/messages/count_tokens status=400"},
      {"/v1/responses", R"({"input":"x"})", key, 400,
       "Request refused: route=/v1/responses status=400 error=Invalid request: model: missing field"},
      {"/v1/responses", R"({"model":"m"})", {{"authorization", "Bearer sk-wrong-key"}}, 401,
       "Request refused: route=/v1/responses status=401 error=Unauthorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    // A new capture for each row, so the count below sees this request's lines and not those of
    // earlier rows.
    LogCapture logs;
    auto result = post_json(server.port(), c.path, c.body, c.headers);
    EXPECT_EQ(result.status, c.status) << result.body;
    // Waits for the line, as the client may have its answer before the log is written. The
    // function after the stream operator runs only on failure and lists everything captured.
    ASSERT_TRUE(logs.wait_for(c.line)) << [&] {
      std::string all;
      for (const auto& l : logs.lines()) all += l + "\n";
      return all;
    }();
    std::size_t refused = 0;
    for (const auto& line : logs.lines()) {
      if (line.find("Request refused") == std::string::npos) continue;
      ++refused;
      EXPECT_NE(line.find("WARN"), std::string::npos) << line;
      // The rejected key must not show up in the log, even on the line that reports it.
      EXPECT_EQ(line.find("sk-wrong-key"), std::string::npos) << line;
    }
    // The count is exact: a second line would mean that one refusal is reported twice.
    EXPECT_EQ(refused, 1u);
  }
  // Checked once after the loop, so it covers every row: a refused request goes to no upstream.
  EXPECT_TRUE(remote.requests().empty());
}

}  // namespace
}  // namespace qf::test
