// Remote failover through the real listener: which upstream statuses send a
// request on to the model's fallback and which are relayed, the cooldown an
// upstream's retry-after asks for, and streams before and after their first byte.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>

#include "chat_test_support.hpp"

namespace qf::test {
namespace {

using namespace std::chrono_literals;

const std::string kUsageEvent =
    R"(data: {"id":"c","usage":{"prompt_tokens":1,"completion_tokens":2}})"
    "\n\n";
const std::string kDoneEvent = "data: [DONE]\n\n";
const std::string kStreamFlag = R"(,"stream":true)";
constexpr const char* kPrimaryModel = "gpt-x";
constexpr const char* kFallbackModel = "claude-y";

bool streamed(const RecordedRequest& request) { return request.body.find(R"("stream":true)") != std::string::npos; }

// Answers as a healthy upstream: an event stream or a JSON body naming the model it was asked for.
void answer_ok(const RecordedRequest& request, Connection& c) {
  if (streamed(request)) {
    respond_event_stream(c, {kUsageEvent, kDoneEvent}, 0ms);
  } else {
    respond(c, 200, {{"content-type", "application/json"}}, usage_body("1", "2"));
  }
}

Handler answer_status(unsigned status, net::Headers headers = {}) {
  headers.push_back({"content-type", "application/json"});
  return [status, headers](const RecordedRequest&, Connection& c) {
    respond(c, status, headers, R"({"error":{"type":"overloaded_error","message":"busy"}})");
  };
}

Config failover_config(const std::string& primary, const std::string& fallback, std::uint64_t cooldown_secs = 30) {
  Config config = chat_config("http://127.0.0.1:9", "http://127.0.0.1:9");
  config.upstreams.push_back(
      UpstreamConfig{"primary", primary + "/v1", {}, {}, {kPrimaryModel}, UpstreamApi::OpenAi, cooldown_secs});
  config.upstreams.push_back(UpstreamConfig{"second", fallback + "/v1", {}, {}, {kFallbackModel}, UpstreamApi::OpenAi,
                                            kDefaultCooldownSecs});
  config.fallbacks.push_back({kPrimaryModel, {kFallbackModel}});
  return config;
}

std::string header_or_empty(const HttpResult& result, std::string_view name) {
  const auto* value = result.header(name);
  return value ? *value : std::string();
}

std::string header_or_empty_of(const RecordedRequest& request, std::string_view name) {
  const auto* value = request.header(name);
  return value ? *value : std::string();
}

std::string http_date_in(std::chrono::seconds from_now) {
  const std::time_t at = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + from_now);
  std::tm parts{};
  ::gmtime_r(&at, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return text;
}

TEST(RemoteFailover, StatusesThatFailOverAndStatusesThatAreRelayed) {
  struct Case {
    unsigned status;  // 0: nothing listens at the primary
    bool fails_over;
  };
  const std::vector<Case> cases{{0, true},    {429, true},  {500, true},  {502, true},  {503, true},
                                {504, true},  {529, true},  {400, false}, {401, false}, {403, false},
                                {404, false}, {422, false}};
  for (const bool stream : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.status) + (stream ? " streamed" : ""));
      std::unique_ptr<FakeServer> primary;
      if (c.status != 0) primary = std::make_unique<FakeServer>(answer_status(c.status));
      const std::string primary_url =
          primary ? primary->url() : "http://127.0.0.1:" + std::to_string(unused_port());
      FakeServer fallback(answer_ok);
      LogCapture logs;
      RunningServer server(failover_config(primary_url, fallback.url()));
      const auto result = post_chat(server, chat_body(kPrimaryModel, "hi", stream ? kStreamFlag : ""));
      if (c.fails_over) {
        EXPECT_EQ(result.status, 200u);
        EXPECT_EQ(header_or_empty(result, "x-quillfen-fallback"), "gpt-x->claude-y");
        ASSERT_EQ(fallback.requests().size(), 1u);
        EXPECT_NE(fallback.requests()[0].body.find(R"("model":"claude-y")"), std::string::npos);
        EXPECT_TRUE(logs.contains("Remote failover: gpt-x at "));
      } else {
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.header("x-quillfen-fallback"), nullptr);
        EXPECT_TRUE(fallback.requests().empty());
      }
    }
  }
}

TEST(RemoteFailover, RetryAfterCoolsTheUpstreamDownAndSkipsTheDoomedCall) {
  struct Case {
    const char* name;
    net::Headers headers;
  };
  const std::vector<Case> cases{
      {"seconds", {{"retry-after", "20"}}},
      {"date", {{"retry-after", http_date_in(20s)}}},
      {"milliseconds", {{"retry-after-ms", "20000"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer primary(answer_status(429, c.headers));
    FakeServer fallback(answer_ok);
    LogCapture logs;
    RunningServer server(failover_config(primary.url(), fallback.url()));
    for (int i = 0; i < 3; ++i) {
      const auto result = post_chat(server, chat_body(kPrimaryModel, "hi", i == 2 ? kStreamFlag : ""));
      EXPECT_EQ(result.status, 200u);
      EXPECT_EQ(header_or_empty(result, "x-quillfen-fallback"), "gpt-x->claude-y");
    }
    EXPECT_EQ(primary.requests().size(), 1u);
    EXPECT_EQ(fallback.requests().size(), 3u);
    EXPECT_TRUE(logs.contains("Remote cooldown: primary paused for"));
    EXPECT_TRUE(logs.contains("is cooling down"));
    const auto text = http_request(server.port(), "GET", "/metrics").body;
    EXPECT_NE(text.find(R"(quillfen_fallbacks_total{reason="remote_failover"} 3)"), std::string::npos) << text;
  }
}

// The answer is priced as the fallback model's, under the model asked for.
TEST(RemoteFailover, CostIsTheFallbackModels) {
  FakeServer primary(answer_status(503));
  FakeServer fallback(answer_ok);
  Config config = failover_config(primary.url(), fallback.url());
  config.pricing.models[kPrimaryModel] = {1000.0, 1000.0, std::nullopt};
  config.pricing.models[kFallbackModel] = {2.0, 8.0, std::nullopt};
  RunningServer server(config);
  EXPECT_EQ(post_chat(server, chat_body(kPrimaryModel, "hi")).status, 200u);
  const auto text = http_request(server.port(), "GET", "/metrics").body;
  const std::string series = R"(quillfen_cost_usd_total{route="remote",gen_ai_request_model="gpt-x"} )";
  const auto at = text.find(series);
  ASSERT_NE(at, std::string::npos) << text;
  // 1 input token at $2/M and 2 output tokens at $8/M.
  EXPECT_NEAR(std::stod(text.substr(at + series.size())), 18e-6, 1e-12) << text;
}

TEST(RemoteFailover, CooldownIsCappedByTheUpstreamsSetting) {
  FakeServer primary(answer_status(429, {{"retry-after", "3600"}}));
  FakeServer fallback(answer_ok);
  RunningServer server(failover_config(primary.url(), fallback.url(), 1));
  EXPECT_EQ(post_chat(server, chat_body(kPrimaryModel, "hi")).status, 200u);
  EXPECT_EQ(post_chat(server, chat_body(kPrimaryModel, "hi")).status, 200u);
  EXPECT_EQ(primary.requests().size(), 1u);
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(post_chat(server, chat_body(kPrimaryModel, "hi")).status, 200u);
  EXPECT_EQ(primary.requests().size(), 2u);
}

TEST(RemoteFailover, WithoutAFallbackTheErrorIsRelayedAndNothingIsSkipped) {
  FakeServer primary(answer_status(429, {{"retry-after", "20"}}));
  FakeServer fallback(answer_ok);
  Config config = failover_config(primary.url(), fallback.url());
  config.fallbacks.clear();
  RunningServer server(config);
  for (int i = 0; i < 2; ++i) {
    const auto result = post_chat(server, chat_body(kPrimaryModel, "hi"));
    EXPECT_EQ(result.status, 429u);
    EXPECT_EQ(header_or_empty(result, "retry-after"), "20");
  }
  EXPECT_EQ(primary.requests().size(), 2u);
  EXPECT_TRUE(fallback.requests().empty());
}

TEST(RemoteFailover, StreamIsNotMovedAfterItsFirstByte) {
  FakeServer primary([](const RecordedRequest&, Connection& c) {
    c.send("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n" +
           chunk(kUsageEvent));
    c.reset();
  });
  FakeServer fallback(answer_ok);
  RunningServer server(failover_config(primary.url(), fallback.url()));
  EXPECT_ANY_THROW(post_chat(server, chat_body(kPrimaryModel, "hi", kStreamFlag)));
  EXPECT_TRUE(fallback.requests().empty());
}

// The Messages route's remote step (native to Anthropic upstreams, or
// translated to chat) and the Responses route fail over the same way; the
// fallback's request names the fallback model.
TEST(RemoteFailover, MessagesAndResponsesRoutes) {
  const std::string messages_answer =
      R"({"id":"m1","type":"message","role":"assistant","model":"claude-y","content":[{"type":"text","text":"hi"}],)"
      R"("stop_reason":"end_turn","usage":{"input_tokens":1,"output_tokens":2}})";
  const auto messages_body = [](std::string_view model) {
    return std::string(R"({"model":")") + std::string(model) +
           R"(","max_tokens":20,"messages":[{"role":"user","content":"write a poem"}]})";
  };
  struct Case {
    const char* name;
    const char* path;
    UpstreamApi api;
    unsigned status;
  };
  const std::vector<Case> cases{
      {"native messages, overloaded", "/v1/messages", UpstreamApi::Anthropic, 529},
      {"translated messages, unavailable", "/v1/messages", UpstreamApi::OpenAi, 503},
      {"responses, rate limited", "/v1/responses", UpstreamApi::OpenAi, 429},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer primary(answer_status(c.status));
    FakeServer fallback([&](const RecordedRequest&, Connection& conn) {
      const bool chat = c.api == UpstreamApi::OpenAi && std::string_view(c.path) == "/v1/messages";
      respond(conn, 200, {{"content-type", "application/json"}},
              chat ? R"({"id":"c1","model":"claude-y","choices":[{"message":{"role":"assistant","content":"hi"},)"
                     R"("finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":2}})"
                   : messages_answer);
    });
    Config config = failover_config(primary.url(), fallback.url());
    for (auto& upstream : config.upstreams) upstream.api = c.api;
    RunningServer server(config);
    const auto body = std::string_view(c.path) == "/v1/responses"
                          ? std::string(R"({"model":"gpt-x","input":"hi"})")
                          : messages_body(kPrimaryModel);
    const auto result = post_json(server.port(), c.path, body, {{"x-api-key", "k"}});
    EXPECT_EQ(result.status, 200u) << result.body;
    EXPECT_EQ(header_or_empty(result, "x-quillfen-fallback"), "gpt-x->claude-y");
    EXPECT_EQ(primary.requests().size(), 1u);
    ASSERT_EQ(fallback.requests().size(), 1u);
    EXPECT_NE(fallback.requests()[0].body.find(R"("model":"claude-y")"), std::string::npos)
        << fallback.requests()[0].body;
  }
}

// Answers in whichever protocol it is asked in (by path), plain or streamed,
// naming the model it was asked for.
void answer_any(const RecordedRequest& request, Connection& c) {
  const auto model_at = request.body.find(R"("model":")");
  const auto model = request.body.substr(model_at + 9, request.body.find('"', model_at + 9) - model_at - 9);
  const bool messages = request.target.ends_with("/messages");
  if (streamed(request)) {
    if (messages) {
      respond_event_stream(c,
                           {"event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"model\":\"" +
                                model + "\",\"usage\":{\"input_tokens\":1,\"output_tokens\":0}}}\n\n",
                            "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"},
                           0ms);
    } else {
      respond_event_stream(c,
                           {"data: {\"id\":\"c\",\"model\":\"" + model +
                                "\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"hi\"}}]}\n\n",
                            kUsageEvent, kDoneEvent},
                           0ms);
    }
    return;
  }
  const std::string body =
      messages ? R"({"id":"m1","type":"message","role":"assistant","model":")" + model +
                     R"(","content":[{"type":"text","text":"hi"}],"stop_reason":"end_turn","usage":{"input_tokens":1,"output_tokens":2}})"
               : R"({"id":"c1","model":")" + model +
                     R"(","choices":[{"message":{"role":"assistant","content":"hi"},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":2}})";
  respond(c, 200, {{"content-type", "application/json"}}, body);
}

// A fallback may speak the other protocol (the request and its answer are
// translated), or be the local model at the local server.
TEST(RemoteFailover, AcrossProtocolsAndToTheLocalModel) {
  struct Case {
    const char* name;
    const char* path;
    UpstreamApi primary_api;
    std::optional<UpstreamApi> fallback_api;  // none: the fallback is the local model
    const char* fallback_path;                // where the fallback is asked
    const char* answer_mark;                  // what the client's answer holds
  };
  const std::vector<Case> cases{
      {"native messages to a chat upstream", "/v1/messages", UpstreamApi::Anthropic, UpstreamApi::OpenAi,
       "/v1/chat/completions", R"("type":"message")"},
      {"translated messages to an anthropic upstream", "/v1/messages", UpstreamApi::OpenAi, UpstreamApi::Anthropic,
       "/v1/messages", R"("type":"message")"},
      {"chat to the local model", "/v1/chat/completions", UpstreamApi::OpenAi, std::nullopt, "/v1/chat/completions",
       R"("choices")"},
      {"native messages to the local model", "/v1/messages", UpstreamApi::Anthropic, std::nullopt,
       "/v1/chat/completions", R"("type":"message")"},
  };
  const auto body_of = [](std::string_view path, std::string_view model, bool stream) {
    if (path == "/v1/messages") {
      return std::string(R"({"model":")") + std::string(model) +
             R"(","max_tokens":20,"messages":[{"role":"user","content":"write a poem"}])" +
             (stream ? kStreamFlag : "") + "}";
    }
    return chat_body(model, "write a poem", stream ? kStreamFlag : "");
  };
  for (const bool stream : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (stream ? " streamed" : ""));
      FakeServer primary(answer_status(529));
      FakeServer fallback(answer_any);
      Config config = failover_config(primary.url(), fallback.url());
      config.upstreams[0].api = c.primary_api;
      const std::string to = c.fallback_api ? kFallbackModel : kLocalModel;
      if (c.fallback_api) {
        config.upstreams[1].api = *c.fallback_api;
      } else {
        config.llm.endpoint = fallback.url() + "/v1/chat/completions";
      }
      config.fallbacks[0].to = {to};
      LogCapture logs;
      RunningServer server(config);
      const auto result = post_json(server.port(), c.path, body_of(c.path, kPrimaryModel, stream), {{"x-api-key", "k"}});
      EXPECT_EQ(result.status, 200u) << result.body;
      EXPECT_EQ(header_or_empty(result, "x-quillfen-fallback"), std::string(kPrimaryModel) + "->" + to);
      EXPECT_EQ(primary.requests().size(), 1u);
      const auto requests = fallback.requests();
      ASSERT_EQ(requests.size(), 1u);
      const auto& asked = requests[0];
      EXPECT_EQ(asked.target, c.fallback_path);
      EXPECT_NE(asked.body.find(R"("model":")" + to + "\""), std::string::npos) << asked.body;
      if (std::string_view(c.fallback_path) == "/v1/messages") {
        EXPECT_NE(asked.body.find(R"("max_tokens":20)"), std::string::npos) << "the client's own body";
        EXPECT_EQ(header_or_empty_of(asked, "x-api-key"), "k");
      } else {
        EXPECT_EQ(asked.header("x-api-key"), nullptr) << "a Messages header never reaches a chat upstream";
      }
      if (stream) {
        const bool messages_answer = std::string_view(c.answer_mark) == R"("type":"message")";
        EXPECT_NE(result.body.find(messages_answer ? "event: message_stop" : "data: [DONE]"), std::string::npos)
            << result.body;
      } else {
        EXPECT_NE(result.body.find(c.answer_mark), std::string::npos) << result.body;
        EXPECT_NE(result.body.find(R"("model":")" + to + "\""), std::string::npos) << result.body;
      }
      EXPECT_TRUE(logs.contains("Remote failover: gpt-x at primary answered 529, trying " + to));
    }
  }
}

// An Anthropic stream that opens with an overloaded_error event was never
// started: it fails over. A stream that opens normally is relayed whole.
TEST(RemoteFailover, AnthropicStreamOpeningOverloadedFailsOver) {
  const std::string overloaded =
      "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}}\n\n";
  const std::string started =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"model\":\"gpt-x\"}}\n\n";
  const std::string stop = "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  for (const bool opens_overloaded : {true, false}) {
    SCOPED_TRACE(opens_overloaded ? "overloaded" : "started");
    FakeServer primary([&](const RecordedRequest&, Connection& c) {
      if (opens_overloaded) {
        respond_event_stream(c, {overloaded}, 0ms);
      } else {
        respond_event_stream(c, {started, stop}, 5ms);
      }
    });
    FakeServer fallback(answer_any);
    Config config = failover_config(primary.url(), fallback.url());
    for (auto& upstream : config.upstreams) upstream.api = UpstreamApi::Anthropic;
    LogCapture logs;
    RunningServer server(config);
    const auto result = post_json(
        server.port(), "/v1/messages",
        R"({"model":"gpt-x","max_tokens":20,"stream":true,"messages":[{"role":"user","content":"write a poem"}]})",
        {{"x-api-key", "k"}});
    EXPECT_EQ(result.status, 200u);
    if (opens_overloaded) {
      EXPECT_EQ(header_or_empty(result, "x-quillfen-fallback"), "gpt-x->claude-y");
      EXPECT_EQ(fallback.requests().size(), 1u);
      EXPECT_EQ(result.body.find("overloaded_error"), std::string::npos) << result.body;
      EXPECT_TRUE(logs.contains("Remote failover: gpt-x at primary opened its stream with an overloaded_error, trying claude-y"));
    } else {
      EXPECT_EQ(result.body, started + stop);
      EXPECT_TRUE(fallback.requests().empty());
    }
  }
}

// The Responses route cannot translate: the local model is passed over and
// the upstream's answer relayed.
TEST(RemoteFailover, ResponsesPassesOverTheLocalModel) {
  FakeServer primary(answer_status(429));
  FakeServer local(answer_any);
  Config config = failover_config(primary.url(), local.url());
  config.llm.endpoint = local.url() + "/v1/chat/completions";
  config.fallbacks[0].to = {kLocalModel};
  LogCapture logs;
  RunningServer server(config);
  const auto result = post_json(server.port(), "/v1/responses", R"({"model":"gpt-x","input":"hi"})");
  EXPECT_EQ(result.status, 429u);
  EXPECT_TRUE(local.requests().empty());
  EXPECT_TRUE(logs.contains("Remote failover: local-model is the local model, not reachable here, passed over"));
}

}  // namespace
}  // namespace qf::test
