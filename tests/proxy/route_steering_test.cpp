// Routing people can steer and see, through the real server: the
// x-quillfen-route header and log field, capabilities, rules, a local error
// status that goes remote when asked, and the explain endpoint.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat_test_support.hpp"

namespace qf::test {
namespace {

const char* kAnswer =
    R"({"id":"c1","model":"m","choices":[{"message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":1}})";
const char* kEvents = "data: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n\ndata: [DONE]\n\n";

std::string route_of(const HttpResult& result) {
  const auto* value = result.header("x-quillfen-route");
  return value ? *value : std::string("(none)");
}

std::string image_body(std::string_view model, std::string_view text) {
  return std::string(R"({"model":")") + std::string(model) + R"(","messages":[{"role":"user","content":[{"type":"text","text":")" +
         std::string(text) + R"("},{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}]}]})";
}

TEST(RouteSteering, EveryAnswerSaysWhereAndWhy) {
  ScriptedServer local;
  local.script({200, {{"content-type", "application/json"}}, kAnswer});
  ScriptedServer remote;
  remote.script({200, {{"content-type", "application/json"}}, kAnswer});
  auto config = chat_config(remote.url(), local.url());
  config.llm.capabilities = {LocalCapability::Tools, LocalCapability::JsonSchema};
  RunningServer server(config);
  const struct {
    const char* name;
    std::string body;
    std::string route;
    std::size_t local_calls;
  } cases[] = {
      {"intent", chat_body("gpt-4o", "run ls in the shell"), "local; reason=intent:SHELL@0.80", 1},
      {"neutral", chat_body("gpt-4o", "tell me a joke"), "remote; reason=intent:UNKNOWN@0.30", 0},
      {"explicit", chat_body(kLocalModel, "tell me a joke"), "local; reason=explicit-local", 1},
      {"image, no vision", image_body("gpt-4o", "run ls in the shell"), "remote; reason=capability:vision", 0},
      {"streamed", chat_body("gpt-4o", "run ls in the shell", R"(,"stream":true)"),
       "local; reason=intent:SHELL@0.80", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto local_before = local.requests().size();
    const auto result = post_chat(server, c.body);
    EXPECT_EQ(result.status, 200u) << result.body;
    EXPECT_EQ(route_of(result), c.route);
    EXPECT_EQ(local.requests().size() - local_before, c.local_calls);
  }
  EXPECT_TRUE([&] {
    LogCapture logs;
    post_chat(server, image_body("gpt-4o", "run ls in the shell"));
    return logs.contains("Fast routing (non-stream): intent=SHELL conf=0.80 \u2014 the local model lacks vision");
  }());
}

TEST(RouteSteering, LocalErrorStatusGoesRemoteWhenAsked) {
  const struct {
    unsigned status;
    bool fallback;
  } statuses[] = {{500, true}, {503, true}, {404, true}, {400, true}, {401, false}, {403, false}, {429, false}};
  for (const bool stream : {false, true}) {
    for (const bool enabled : {false, true}) {
      for (const auto& s : statuses) {
        SCOPED_TRACE(std::to_string(s.status) + (stream ? " streamed" : " plain") + (enabled ? " on" : " off"));
        ScriptedServer local;
        local.script({s.status, {{"content-type", "application/json"}}, R"({"error":{"message":"local says no"}})"});
        ScriptedServer remote;
        remote.script(stream ? Reply{200, {{"content-type", "text/event-stream"}}, kEvents}
                             : Reply{200, {{"content-type", "application/json"}}, kAnswer});
        auto config = chat_config(remote.url(), local.url());
        config.routing.fallback_on_local_error = enabled;
        RunningServer server(config);
        LogCapture logs;
        const auto result =
            post_chat(server, chat_body("gpt-4o", "run ls in the shell", stream ? R"(,"stream":true)" : ""));
        ASSERT_EQ(local.requests().size(), 1u);
        const bool went_remote = enabled && s.fallback;
        EXPECT_EQ(remote.requests().size(), went_remote ? 1u : 0u);
        if (went_remote) {
          EXPECT_EQ(result.status, 200u);
          EXPECT_EQ(route_of(result), "remote; reason=fallback:local_error");
          // The client's request as received: its own model and messages.
          EXPECT_NE(remote.requests()[0].body.find(R"("model":"gpt-4o")"), std::string::npos);
          EXPECT_TRUE(logs.contains("local LLM answered " + net::status_text(s.status) + ", falling back to remote"));
          const auto metrics = http_request(server.port(), "GET", "/metrics").body;
          EXPECT_NE(metrics.find(R"(quillfen_fallbacks_total{reason="local_error"} 1)"), std::string::npos);
        } else {
          EXPECT_EQ(result.status, s.status);
          EXPECT_EQ(route_of(result), "local; reason=intent:SHELL@0.80");
        }
      }
    }
  }
}

TEST(RouteSteering, RulesOnTheRealPath) {
  ScriptedServer local;
  local.script({200, {{"content-type", "application/json"}}, kAnswer});
  ScriptedServer remote;
  remote.script({200, {{"content-type", "application/json"}}, kAnswer});
  auto config = chat_config(remote.url(), local.url());
  config.api_key_profiles.push_back({"ci", "sk-ci", {}, false});
  config.api_key_profiles.push_back({"dev", "sk-dev", {}, false});
  RuleConditions ci;
  ci.profile = "ci";
  RuleConditions header;
  header.header = RuleHeader{"x-route-to", "mini"};
  RuleConditions local_names;
  local_names.model = "local/*";
  config.routing.rules = {{ci, RuleRoute::Remote, std::nullopt},
                          {header, std::nullopt, std::string("gpt-4o-mini")},
                          {local_names, RuleRoute::Local, std::nullopt}};
  RunningServer server(config);

  // The profile's shell question stays remote.
  auto ci_result = post_chat(server, chat_body("gpt-4o", "run ls in the shell"), {{"authorization", "Bearer sk-ci"}});
  EXPECT_EQ(route_of(ci_result), "remote; reason=rule:0");
  EXPECT_EQ(local.requests().size(), 0u);
  ASSERT_EQ(remote.requests().size(), 1u);

  // The header rewrites the model, streamed too.
  auto mini = post_chat(server, chat_body("gpt-4o", "tell me a joke"),
                        {{"authorization", "Bearer sk-dev"}, {"x-route-to", "mini"}});
  EXPECT_EQ(route_of(mini), "remote; reason=rule:1");
  ASSERT_EQ(remote.requests().size(), 2u);
  EXPECT_NE(remote.requests()[1].body.find(R"("model":"gpt-4o-mini")"), std::string::npos);

  // A model name pattern goes to the local model with the budget's cut.
  auto named = post_chat(server, chat_body("local/qwen", "tell me a joke"), {{"authorization", "Bearer sk-dev"}});
  EXPECT_EQ(route_of(named), "local; reason=rule:2");
  ASSERT_EQ(local.requests().size(), 1u);
  EXPECT_NE(local.requests()[0].body.find(R"("model":"local-model")"), std::string::npos);

  // The Messages route takes the same decision and says so.
  auto messages = post_json(server.port(), "/v1/messages",
                            R"({"model":"gpt-4o","max_tokens":5,"messages":[{"role":"user","content":"run ls in the shell"}]})",
                            {{"x-api-key", "sk-ci"}});
  EXPECT_EQ(messages.status, 200u) << messages.body;
  EXPECT_EQ(route_of(messages), "remote; reason=rule:0");
  EXPECT_EQ(local.requests().size(), 1u);
}

TEST(RouteSteering, ExplainEndpoint) {
  ScriptedServer local;
  ScriptedServer remote;
  auto config = chat_config(remote.url(), local.url());
  config.api_key_profiles.push_back({"team", "sk-team", {}, false});
  RuleConditions big;
  big.min_prompt_tokens = 50;
  config.routing.rules = {{big, RuleRoute::Remote, std::nullopt}};
  RunningServer server(config);
  const net::Headers key = {{"authorization", "Bearer sk-team"}};
  const std::string local_url = local.url() + "/v1/chat/completions";
  const std::string remote_url = remote.url() + "/v1";
  const struct {
    const char* name;
    std::string body;
    std::string document;
  } cases[] = {
      {"intent", chat_body("gpt-4o", "run ls in the shell"),
       R"({"confidence":0.8,"intent":"SHELL","messages":{"kept":1,"received":1},"model":"local-model",)"
       R"("reason":"intent:SHELL@0.80","route":"local","rule":null,"target":")" + local_url + R"("})"},
      {"rule", chat_body("gpt-4o", "run ls in the shell " + std::string(200, 'x')),
       R"({"confidence":0.8,"intent":"SHELL","messages":{"kept":1,"received":1},"model":"gpt-4o",)"
       R"("reason":"rule:0","route":"remote","rule":0,"target":")" + remote_url + R"("})"},
      {"neutral", chat_body("gpt-4o", "tell me a joke"),
       R"({"confidence":0.3,"intent":"UNKNOWN","messages":{"kept":1,"received":1},"model":"gpt-4o",)"
       R"("reason":"intent:UNKNOWN@0.30","route":"remote","rule":null,"target":")" + remote_url + R"("})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = post_json(server.port(), "/v1/route/explain", c.body, key);
    EXPECT_EQ(result.status, 200u);
    EXPECT_EQ(result.body, c.document);
  }
  EXPECT_TRUE(local.requests().empty());
  EXPECT_TRUE(remote.requests().empty());
  EXPECT_EQ(post_json(server.port(), "/v1/route/explain", chat_body("gpt-4o", "hi")).status, 401u);
  EXPECT_EQ(post_json(server.port(), "/v1/route/explain", "{", key).status, 400u);
}

}  // namespace
}  // namespace qf::test
