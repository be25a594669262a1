// The Messages, count_tokens and Responses routes through the real server
// against loopback upstreams of both kinds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat_test_support.hpp"

namespace qf::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kMessagesPath = "/v1/messages";

// Nothing listens on this port, so a connection there is refused. Tests use it as the local server
// when that one should play no part or should be down.
std::string down_url() { return "http://127.0.0.1:" + std::to_string(unused_port()); }

// The extra text goes between the messages array and the closing brace, so it has to begin with a
// comma. The model and text are inserted unescaped and must not contain quotes or backslashes.
std::string messages_body(std::string_view model, std::string_view text, std::string_view extra = "") {
  return std::string(R"({"model":")") + std::string(model) + R"(","max_tokens":50,"messages":[{"role":"user","content":")" +
         std::string(text) + R"("}])" + std::string(extra) + "}";
}

HttpResult post_messages(const RunningServer& server, const std::string& body, net::Headers headers = {},
                         const std::string& path = kMessagesPath) {
  return post_json(server.port(), path, body, std::move(headers));
}

// A missing header and an empty one both give "", so checks that a header is absent compare the
// pointer with nullptr instead.
std::string header_or_empty(const HttpResult& result, std::string_view name) {
  const auto* value = result.header(name);
  return value ? *value : std::string();
}

// An upstream answering every request with the given event-stream pieces.
class StreamingServer {
 public:
  // The handler keeps its own copies of the pieces and the status, so it does not depend on the
  // constructor's arguments, which are gone by the time requests arrive.
  StreamingServer(std::vector<std::string> pieces, unsigned status = 200)
      : server_([pieces, status](const RecordedRequest&, Connection& c) {
          respond_event_stream(c, pieces, 0ms, status);
        }) {}
  std::string url() const { return server_.url(); }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }

 private:
  FakeServer server_;
};

// Adds to chat_config an upstream for claude-x that speaks the Messages format. With a key, that
// key replaces the client's on the way up; with nullopt the client's own x-api-key is passed on.
Config anthropic_config(const std::string& remote_url, const std::string& local_url, std::optional<std::string> key) {
  auto config = chat_config(remote_url, local_url);
  UpstreamConfig upstream;
  upstream.name = "anthropic";
  upstream.url = remote_url + "/v1";
  upstream.api_key = std::move(key);
  upstream.models = {"claude-x"};
  upstream.api = UpstreamApi::Anthropic;
  config.upstreams.push_back(upstream);
  return config;
}

TEST(MessagesRoute, NonStreamedThroughAnOpenAiRemote) {
  ScriptedServer remote;
  // The answer is in chat form on purpose: the route has to translate in both directions, the
  // request on its way up and this answer on its way back.
  remote.script({200, {{"content-type", "application/json"}, {"x-ratelimit-remaining-requests", "5"}},
                 R"({"id":"c9","model":"gpt-4o","choices":[{"message":{"role":"assistant","content":"Hi!"},"finish_reason":"stop"}],"usage":{"prompt_tokens":8,"completion_tokens":2}})"});
  RunningServer server(chat_config(remote.url(), down_url()));
  auto result = post_messages(server, messages_body("gpt-4o", "hello") + "", {{"x-api-key", "sk-client"},
                                                                           {"anthropic-beta", "tools-1"}});
  EXPECT_EQ(result.status, 200u);
  // The translation shows in each part: the id c9 gains the prefix msg_, "stop" becomes
  // "end_turn", and the 8 prompt and 2 completion tokens become input and output tokens. The whole
  // text is compared, so the order of the keys counts too.
  EXPECT_EQ(result.body,
            R"({"id":"msg_c9","type":"message","role":"assistant","model":"gpt-4o","content":[{"type":"text","text":"Hi!"}],)"
            R"("stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":8,"output_tokens":2}})");
  EXPECT_EQ(header_or_empty(result, "x-ratelimit-remaining-requests"), "5");
  ASSERT_EQ(remote.requests().size(), 1u);
  const auto sent = remote.requests()[0];
  EXPECT_EQ(sent.target, "/v1/chat/completions");
  EXPECT_EQ(sent.body, R"({"model":"gpt-4o","messages":[{"role":"user","content":"hello"}],"max_tokens":50})");
  // The wrapper is there just to reuse header_or_empty on request headers. The client's x-api-key
  // must have turned into a Bearer token.
  EXPECT_EQ(header_or_empty(HttpResult{0, sent.headers, ""}, "authorization"), "Bearer sk-client");
  // Headers that belong to the Messages format must not leak to a chat upstream.
  EXPECT_EQ(sent.header("anthropic-beta"), nullptr);
  EXPECT_EQ(sent.header("x-api-key"), nullptr);
  EXPECT_EQ(stats_of(server).remote_requests, 1u);
}

TEST(MessagesRoute, StreamedThroughAnOpenAiRemote) {
  // The finish reason comes in the second piece but the usage in the third, after it. The closing
  // message_delta therefore has to be held back until the usage is known.
  StreamingServer remote({R"(data: {"id":"c1","choices":[{"delta":{"content":"Hel"}}]})"
                          "\n\n",
                          R"(data: {"choices":[{"delta":{"content":"lo"},"finish_reason":"stop"}]})"
                          "\n\n",
                          R"(data: {"choices":[],"usage":{"prompt_tokens":9,"completion_tokens":3}})"
                          "\n\ndata: [DONE]\n\n"});
  RunningServer server(chat_config(remote.url(), down_url()));
  LogCapture logs;
  auto result = post_messages(server, messages_body("gpt-4o", "hello", R"(,"stream":true)"));
  EXPECT_EQ(result.status, 200u);
  EXPECT_EQ(header_or_empty(result, "content-type"), "text/event-stream");
  // The opening event reports 2 input tokens, since it is sent before the upstream has told its
  // usage. The real figures, 9 and 3, follow in message_delta. The two text pieces share one
  // content block, index 0, opened before the first and closed after the last.
  const std::string expected =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_c1\",\"type\":\"message\","
      "\"role\":\"assistant\",\"model\":\"gpt-4o\",\"content\":[],\"stop_reason\":null,\"stop_sequence\":null,"
      "\"usage\":{\"input_tokens\":2,\"output_tokens\":0}}}\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":"
      "{\"type\":\"text\",\"text\":\"\"}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
      "\"text_delta\",\"text\":\"Hel\"}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
      "\"text_delta\",\"text\":\"lo\"}}\n\n"
      "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\","
      "\"stop_sequence\":null},\"usage\":{\"input_tokens\":9,\"output_tokens\":3}}\n\n"
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  EXPECT_EQ(result.body, expected);
  ASSERT_EQ(remote.requests().size(), 1u);
  // The client did not ask for usage; the server adds this option itself, as the closing event and
  // the token counters need the figures.
  EXPECT_NE(remote.requests()[0].body.find(R"("stream_options":{"include_usage":true})"), std::string::npos);
  // The client can have the last byte before the server has finished its bookkeeping, so the log
  // line is awaited before the counters are read.
  EXPECT_TRUE(logs.wait_for("Stream complete (model=gpt-4o"));
  const auto stats = stats_of(server);
  EXPECT_EQ(stats.remote_stream_requests, 1u);
  // The counter takes the 9 the upstream reported, not the 2 from the opening event.
  EXPECT_EQ(stats.remote_stream_input_tokens, 9u);
}

TEST(MessagesRoute, FailureAfterTheHeadIsAnErrorEventAndCounted) {
  const std::string text = R"(data: {"id":"c","choices":[{"delta":{"content":"Hi"}}]})" "\n\n";
  // Both cases begin with the same good event and differ in what follows it: an error sent as an
  // event, or a connection that closes.
  const struct {
    const char* name;
    std::string tail;  // after the first event; empty: the connection closes
    std::string type;
  } cases[] = {
      {"error inside the stream", R"(data: {"error":{"message":"busy","type":"overloaded"}})" "\n\n",
       "overloaded_error"},
      {"transfer cut", "", "api_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer remote([&](const RecordedRequest&, Connection& connection) {
      connection.send("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n" +
                      chunk(text));
      if (c.tail.empty()) {
        // Closing without the zero chunk leaves the transfer incomplete, which is the failure
        // under test.
        connection.close();
        return;
      }
      // The empty chunk ends the body properly, so in this case the error event is the sole sign
      // of trouble.
      connection.send(chunk(c.tail) + chunk(""));
    });
    RunningServer server(chat_config(remote.url(), down_url()));
    auto result = post_messages(server, messages_body("gpt-4o", "hi", R"(,"stream":true)"));
    // The status went out with the head before anything failed, so it stays 200 and the failure
    // can be told only inside the stream.
    EXPECT_EQ(result.status, 200u);
    EXPECT_NE(result.body.find("event: content_block_delta"), std::string::npos);
    const auto error_at = result.body.rfind("event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"" + c.type);
    ASSERT_NE(error_at, std::string::npos) << result.body;
    // The search starts one character past the error event so that it does not find that event
    // again. In particular no message_stop may follow, or the client would take the answer for
    // complete.
    EXPECT_EQ(result.body.find("event: ", error_at + 1), std::string::npos) << "nothing after the error";
    EXPECT_EQ(stats_of(server).stream_mid_errors, 1u);
  }
}

TEST(MessagesRoute, UpstreamErrorsInTheAnthropicShape) {
  const struct {
    const char* name;
    bool stream;
  } cases[] = {{"plain", false}, {"streamed", true}};
  // A streamed request gets the same plain JSON error as the other one: the upstream failed before
  // any event was sent, so the status can still be passed on. The wait time in retry-after goes
  // along with it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer remote;
    remote.script({429, {{"content-type", "application/json"}, {"retry-after", "7"}},
                   R"({"error":{"message":"slow down","type":"rate_limit"}})"});
    RunningServer server(chat_config(remote.url(), down_url()));
    auto result = post_messages(server, messages_body("gpt-4o", "hi", c.stream ? R"(,"stream":true)" : ""));
    EXPECT_EQ(result.status, 429u);
    EXPECT_EQ(result.body, R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})");
    EXPECT_EQ(header_or_empty(result, "retry-after"), "7");
    EXPECT_EQ(header_or_empty(result, "content-type"), "application/json");
  }
}

TEST(MessagesRoute, IntakeErrors) {
  ScriptedServer remote;
  auto config = chat_config(remote.url(), down_url());
  // Once a profile is configured a key is demanded, hence the 401 without one. The other cases
  // send the key so that they get as far as the checks on the body.
  config.api_key_profiles.push_back({"team", "sk-team", {}, false});
  RunningServer server(config);
  // The expected text is compared in full, so the wording of the messages is part of what is fixed
  // here.
  const struct {
    const char* name;
    std::string body;
    net::Headers headers;
    unsigned status;
    std::string expected;
  } cases[] = {
      {"no key", messages_body("m", "x"), {}, 401,
       R"({"type":"error","error":{"type":"authentication_error","message":"Unauthorized: Invalid or missing API key"}})"},
      {"missing max_tokens", R"({"model":"m","messages":[]})", {{"x-api-key", "sk-team"}}, 400,
       R"({"type":"error","error":{"type":"invalid_request_error","message":"missing field `max_tokens`"}})"},
      {"wrong type", R"({"model":"m","messages":"x","max_tokens":1})", {{"x-api-key", "sk-team"}}, 400,
       R"({"type":"error","error":{"type":"invalid_request_error","message":"messages: invalid type: string \"x\", expected a sequence"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = post_messages(server, c.body, c.headers);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.body, c.expected);
  }
  // Bearer works too, and the query string is ignored.
  remote.script({200, {{"content-type", "application/json"}},
                 R"({"id":"c","choices":[{"message":{"content":"ok"},"finish_reason":"stop"}]})"});
  auto result = post_messages(server, messages_body("m", "x"), {{"authorization", "Bearer sk-team"}},
                              "/v1/messages?beta=true");
  EXPECT_EQ(result.status, 200u);
}

TEST(MessagesRoute, NativeToAnAnthropicUpstream) {
  const std::string answer =
      R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-x","content":[{"type":"text","text":"hey"}],)"
      R"("stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":21,"output_tokens":4}})";
  ScriptedServer remote;
  remote.script({200, {{"content-type", "application/json"}, {"anthropic-ratelimit-requests-remaining", "9"}}, answer});
  RunningServer server(anthropic_config(remote.url(), down_url(), "sk-upstream"));
  // The metadata field plays no part in routing. It is there to show that the body reaches this
  // upstream byte for byte and is not rebuilt from known fields.
  const auto body = messages_body("claude-x", "hello", R"(,"metadata":{"user_id":"u1"})");
  auto result = post_messages(server, body,
                              {{"x-api-key", "sk-client"}, {"anthropic-version", "2023-06-01"}, {"anthropic-beta", "b1"}});
  EXPECT_EQ(result.status, 200u);
  EXPECT_EQ(result.body, answer);
  EXPECT_EQ(header_or_empty(result, "anthropic-ratelimit-requests-remaining"), "9");
  ASSERT_EQ(remote.requests().size(), 1u);
  const auto sent = remote.requests()[0];
  EXPECT_EQ(sent.target, "/v1/messages");
  EXPECT_EQ(sent.body, body);
  // The configured key wins over the client's sk-client, while the version and beta headers are
  // the client's own.
  EXPECT_EQ(*sent.header("x-api-key"), "sk-upstream");
  EXPECT_EQ(*sent.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(*sent.header("anthropic-beta"), "b1");
  EXPECT_EQ(sent.header("authorization"), nullptr);
  const auto stats = stats_of(server);
  EXPECT_EQ(stats.remote_requests, 1u);
  // The answer is passed on untouched, yet its usage is still read: 21 input tokens appear in the
  // counters and in the histogram sum below.
  EXPECT_EQ(stats.remote_input_tokens, 21u);
  const auto metrics = http_request(server.port(), "GET", "/metrics").body;
  // The profile label is "none" because this configuration sets up no key profiles.
  for (const char* line :
       {R"(gen_ai_client_token_usage_sum{gen_ai_token_type="input",gen_ai_request_model="claude-x",route="remote",profile="none"} 21)",
        R"(gen_ai_client_operation_duration_seconds_count{route="remote",gen_ai_request_model="claude-x",outcome="ok",error_type=""} 1)"}) {
    EXPECT_NE(metrics.find(line), std::string::npos) << line << "\n" << metrics;
  }

  // count_tokens goes there too.
  remote.script({200, {{"content-type", "application/json"}}, R"({"input_tokens":12})"});
  // This body has no max_tokens, which /v1/messages would refuse; counting tokens does not need
  // it.
  auto counted = post_messages(server, R"({"model":"claude-x","messages":[{"role":"user","content":"hi"}]})",
                               {{"x-api-key", "sk-client"}}, "/v1/messages/count_tokens");
  EXPECT_EQ(counted.status, 200u);
  EXPECT_EQ(counted.body, R"({"input_tokens":12})");
  EXPECT_EQ(remote.requests().back().target, "/v1/messages/count_tokens");
}

TEST(MessagesRoute, NativeStreamIsRelayedAndTapped) {
  // The input count comes in the first event and the final output count in the second. The output
  // figure is a running total, so 15 replaces the earlier 1 and is not added to it.
  const std::vector<std::string> events = {
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"usage\":{\"input_tokens\":30,"
      "\"output_tokens\":1}}}\n\n",
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":"
      "{\"output_tokens\":15}}\n\nevent: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"};
  StreamingServer remote(events);
  RunningServer server(anthropic_config(remote.url(), down_url(), std::nullopt));
  LogCapture logs;
  auto result = post_messages(server, messages_body("claude-x", "hello", R"(,"stream":true)"),
                              {{"x-api-key", "sk-client"}});
  EXPECT_EQ(result.status, 200u);
  // The client gets the events exactly as the upstream wrote them, although the server reads the
  // usage out of them on the way.
  EXPECT_EQ(result.body, events[0] + events[1]);
  ASSERT_EQ(remote.requests().size(), 1u);
  // No key is configured for this upstream, so the client's own goes through.
  EXPECT_EQ(*remote.requests()[0].header("x-api-key"), "sk-client");
  EXPECT_TRUE(logs.wait_for("Stream complete (model=claude-x"));
  const auto stats = stats_of(server);
  EXPECT_EQ(stats.remote_stream_requests, 1u);
  EXPECT_EQ(stats.remote_stream_input_tokens, 30u);
  EXPECT_EQ(stats.remote_stream_output_tokens, 15u);
  // Usage comes in pieces; the histograms get the totals, once.
  const auto metrics = http_request(server.port(), "GET", "/metrics").body;
  // Output usage was seen twice in the stream but is recorded once: the count is 1 and the sum 15,
  // not 16.
  for (const char* line :
       {R"(gen_ai_client_token_usage_sum{gen_ai_token_type="input",gen_ai_request_model="claude-x",route="remote",profile="none"} 30)",
        R"(gen_ai_client_token_usage_count{gen_ai_token_type="output",gen_ai_request_model="claude-x",route="remote",profile="none"} 1)",
        R"(gen_ai_client_token_usage_sum{gen_ai_token_type="output",gen_ai_request_model="claude-x",route="remote",profile="none"} 15)",
        R"(gen_ai_client_time_to_first_chunk_seconds_count{route="remote",gen_ai_request_model="claude-x",outcome="ok",error_type=""} 1)"}) {
    EXPECT_NE(metrics.find(line), std::string::npos) << line << "\n" << metrics;
  }
}

TEST(MessagesRoute, LocalToolCallEndsWithToolUseAndFallsBackWhenDown) {
  ScriptedServer local;
  // The finish reason here is "stop" although the message holds a tool call. The call decides, so
  // the client is told "tool_use". The arguments come as the string "{}" and must go out as a JSON
  // object.
  local.script({200, {{"content-type", "application/json"}},
                R"({"id":"l1","choices":[{"message":{"content":"","tool_calls":[{"id":"c1","type":"function","function":{"name":"ls","arguments":"{}"}}]},"finish_reason":"stop"}]})"});
  ScriptedServer remote;
  RunningServer server(chat_config(remote.url(), local.url()));
  auto result = post_messages(server, messages_body(kLocalModel, "list files"));
  EXPECT_EQ(result.status, 200u);
  EXPECT_NE(result.body.find(R"("stop_reason":"tool_use")"), std::string::npos) << result.body;
  EXPECT_NE(result.body.find(R"({"type":"tool_use","id":"c1","name":"ls","input":{}})"), std::string::npos);
  // The local model's name is enough to keep the request from the remote server.
  EXPECT_TRUE(remote.requests().empty());

  // A shell-like question goes to the local server; with it down, to the remote.
  remote.script({200, {{"content-type", "application/json"}},
                 R"({"id":"r","choices":[{"message":{"content":"remote"},"finish_reason":"stop"}]})"});
  // A second server shares the same remote but has no local server to reach. The remote's record
  // was empty up to here, so the single request in it is the one that fell back.
  RunningServer fallback(anthropic_config(remote.url(), down_url(), std::string("k")));
  auto answered = post_messages(fallback, messages_body("claude-x", "run git status in the shell"));
  EXPECT_EQ(answered.status, 200u);
  ASSERT_EQ(remote.requests().size(), 1u);
  // The path shows that the fallback used the Messages form of the claude-x upstream, not a
  // translation to chat.
  EXPECT_EQ(remote.requests()[0].target, "/v1/messages");
}

TEST(MessagesRoute, CountTokensEstimate) {
  ScriptedServer remote;
  RunningServer server(chat_config(remote.url(), down_url()));
  // System text and message together have 3 + 5 = 8 characters, for which the answer is 2. It is
  // worked out by the server itself: the upstream for this model speaks chat, and it receives no
  // request.
  auto result = post_messages(server, R"({"model":"gpt-4o","system":"abc","messages":[{"role":"user","content":"defgh"}]})",
                              {}, "/v1/messages/count_tokens");
  EXPECT_EQ(result.status, 200u);
  EXPECT_EQ(result.body, R"({"input_tokens":2})");
  EXPECT_TRUE(remote.requests().empty());
}

TEST(ResponsesRoute, PassThroughPlainAndStreamed) {
  ScriptedServer remote;
  const std::string answer = R"({"id":"resp_1","object":"response","usage":{"input_tokens":5,"output_tokens":6}})";
  remote.script({200, {{"content-type", "application/json"}}, answer});
  RunningServer server(chat_config(remote.url(), down_url()));
  // The "store" field checks that a Responses body is relayed as it came, without being read into
  // a fixed set of fields.
  const std::string body = R"({"model":"gpt-4o","input":"hi","store":false})";
  auto result = post_json(server.port(), "/v1/responses", body, {{"authorization", "Bearer sk-c"}});
  EXPECT_EQ(result.status, 200u);
  EXPECT_EQ(result.body, answer);
  ASSERT_EQ(remote.requests().size(), 1u);
  EXPECT_EQ(remote.requests()[0].target, "/v1/responses");
  EXPECT_EQ(remote.requests()[0].body, body);
  EXPECT_EQ(*remote.requests()[0].header("authorization"), "Bearer sk-c");
  auto stats = stats_of(server);
  EXPECT_EQ(stats.remote_requests, 1u);
  // The usage of a plain answer stands at the top level of the JSON.
  EXPECT_EQ(stats.remote_output_tokens, 6u);

  // In a stream the usage sits one level deeper, inside "response" in the closing event, and must
  // be found there too.
  const std::string completed =
      "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"usage\":{\"input_tokens\":7,"
      "\"output_tokens\":8}}}\n\n";
  StreamingServer streaming({completed});
  // A new server starts with fresh counters, so the figures from the plain request above do not
  // mix with the streamed ones.
  RunningServer streamed(chat_config(streaming.url(), down_url()));
  LogCapture logs;
  auto relayed = post_json(streamed.port(), "/v1/responses", R"({"model":"gpt-4o","input":"hi","stream":true})");
  EXPECT_EQ(relayed.status, 200u);
  EXPECT_EQ(relayed.body, completed);
  EXPECT_TRUE(logs.wait_for("Stream complete (model=gpt-4o"));
  stats = stats_of(streamed);
  EXPECT_EQ(stats.remote_stream_requests, 1u);
  EXPECT_EQ(stats.remote_stream_output_tokens, 8u);
}

}  // namespace
}  // namespace qf::test
