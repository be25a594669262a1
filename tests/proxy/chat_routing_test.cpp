// The non-streamed routing decision end to end: which server answers, what
// the local server receives, the fast-routing lines, and the fallbacks.
#include <gtest/gtest.h>

#include <functional>

#include "chat_test_support.hpp"

namespace qf::test {
namespace {

// Start of the line that reports a fast-routing decision, shared by the success and the
// over-budget messages. Rows without an expected line require that it does not appear at all.
constexpr std::string_view kFastLocal =
    "INFO quillfen::server: Fast routing (non-stream): intent=";

// Counts messages by their "role" keys, one for each message. The search resumes one character
// after the last hit, or it would find the same key forever.
std::size_t role_count(const std::string& body) {
  std::size_t n = 0;
  for (auto at = body.find("\"role\":"); at != std::string::npos; at = body.find("\"role\":", at + 1)) ++n;
  return n;
}

// Each row sends one request to fresh servers and checks three things against each other: whose
// answer came back, which server was called, and what was logged about fast routing.
TEST(ChatRouting, DecisionTable) {
  struct Case {
    const char* name;
    // Adjusts the configuration before the server starts. It may be empty, and the loop tests for
    // that because calling an empty std::function throws.
    std::function<void(Config&)> configure;
    std::string body;
    net::Headers headers;
    bool local;
    std::string local_model;     // the model the local server receives
    std::size_t local_messages;  // messages the local server receives
    std::string log;             // a line that must appear ("" for no fast-routing line)
  };
  // A long first turn, a short answer and a short last question.
  const auto three_turns = [](std::string_view model, std::string_view last) {
    // The 300 characters in the first turn make the conversation too long for a max_context of
    // 400, so only the last question goes to the local server, logged as 1/3. The middle turn is
    // dropped as well, short as it is.
    return R"({"model":")" + std::string(model) + R"(","messages":[{"role":"user","content":")" +
           std::string(300, 'a') + R"("},{"role":"assistant","content":"b"},{"role":"user","content":")" +
           std::string(last) + R"("}]})";
  };
  // The threshold is inclusive: "ls -la" scores 0.80 and is fast-routed by default, but goes to
  // the remote once the threshold is 0.81. Naming the local model selects the local server
  // regardless of intent, without a fast-routing line and with all three messages kept. With a
  // max_context of 8 not even one short message fits, so the request falls back to the remote.
  const Case cases[] = {
      {"threshold equality fast-routes", {}, chat_body("gpt-4o", "ls -la"), {}, true, kLocalModel, 1,
       "Fast routing (non-stream): intent=SHELL conf=0.80 model=local-model \u2192 local LLM, messages 1/1"},
      {"meta intent", {}, chat_body("gpt-4o", "Who are you?"), {}, true, kLocalModel, 1,
       "intent=META conf=0.90 model=local-model \u2192 local LLM, messages 1/1"},
      {"intent listed in lower case", [](Config& c) { c.routing.fast_local_intents = {"shell"}; },
       chat_body("gpt-4o", "ls -la"), {}, true, kLocalModel, 1, "intent=SHELL conf=0.80"},
      {"conversation cut to the budget", [](Config& c) { c.llm.max_context = 400; }, three_turns("gpt-4o", "ls -la"), {},
       true, kLocalModel, 1, "messages 1/3"},
      {"just below the threshold", [](Config& c) { c.routing.confidence_threshold = 0.81f; },
       chat_body("gpt-4o", "ls -la"), {}, false, "", 0, ""},
      {"intent not listed", {}, chat_body("gpt-4o", "hello"), {}, false, "", 0, ""},
      {"empty intent list", [](Config& c) { c.routing.fast_local_intents.clear(); },
       chat_body("gpt-4o", "ls -la"), {}, false, "", 0, ""},
      {"empty intent list, explicit local", [](Config& c) { c.routing.fast_local_intents.clear(); },
       chat_body(kLocalModel, "ls -la"), {}, true, kLocalModel, 1, ""},
      {"explicit local, not classified as local", {}, three_turns(kLocalModel, "hello"), {}, true,
       kLocalModel, 3, ""},
      {"known local model", nullptr, chat_body("qwen-local", "ls -la"), {}, false, "", 0, ""},
      {"nothing fits the budget",
       [](Config& c) { c.llm.max_context = 8; }, chat_body("gpt-4o", "ls -la"), {}, false, "", 0,
       "Fast routing (non-stream): intent=SHELL conf=0.80 \u2014 all 1 messages exceed local budget, falling back"},
      {"profile skips classification",
       [](Config& c) { c.api_key_profiles.push_back({"quiet", "quiet-key-1234", {}, true}); },
       chat_body("gpt-4o", "ls -la"), {{"authorization", "Bearer quiet-key-1234"}}, false, "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer remote;
    ScriptedServer local;
    // Each fake names itself in its answer, so the client's body shows who replied without relying
    // on the log.
    remote.script({200, {}, R"({"from":"remote"})"});
    local.script({200, {}, R"({"from":"local"})"});
    auto config = chat_config(remote.url(), local.url());
    // An upstream named "local" serving "qwen-local", reached at the fake remote.
    config.upstreams.push_back({"local", remote.url() + "/v1", std::nullopt, std::nullopt, {"qwen-local"}});
    if (c.configure) c.configure(config);
    LogCapture log;
    RunningServer server(config);

    auto result = post_chat(server, c.body, c.headers);
    EXPECT_EQ(result.status, 200u);
    EXPECT_EQ(result.body, c.local ? R"({"from":"local"})" : R"({"from":"remote"})");
    ASSERT_EQ(local.requests().size(), c.local ? 1u : 0u);
    EXPECT_EQ(remote.requests().size(), c.local ? 0u : 1u);
    if (c.local) {
      const auto received = local.requests()[0];
      EXPECT_EQ(received.target, "/v1/chat/completions");
      // The model name is rewritten for the local server: a client that asked for gpt-4o is still
      // served as local-model.
      EXPECT_NE(received.body.find("\"model\":\"" + c.local_model + "\""), std::string::npos);
      EXPECT_EQ(role_count(received.body), c.local_messages);
    }
    if (c.log.empty()) {
      EXPECT_EQ(count_containing(log, kFastLocal), 0u);
    } else {
      EXPECT_TRUE(log.contains(c.log)) << ::testing::PrintToString(log.lines());
    }
  }
}

// Error statuses of the local server are answers, not failures: no fallback.
TEST(ChatRouting, LocalErrorStatusesPassThroughWithoutFallback) {
  struct Case {
    unsigned status;
    std::string body;
    std::uint64_t counted;  // JSON bodies are counted, with zero tokens here
  };
  // Status alone does not decide the counting: the 400 has a JSON body and counts as a request,
  // the 500 has plain text and does not.
  const Case cases[] = {
      {400, R"({"error":{"message":"bad request"}})", 1},
      {500, "internal failure", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ScriptedServer remote;
    ScriptedServer local;
    local.script({c.status, {{"content-type", "text/plain"}, {"x-local", "1"}}, c.body});
    RunningServer server(chat_config(remote.url(), local.url()));

    auto result = post_chat(server, chat_body("gpt-4o", "ls -la"));
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.body, c.body);
    ASSERT_NE(result.header("content-type"), nullptr);
    // As with the remote, the client gets application/json whatever the server declared, and the
    // server's own headers, such as x-local, are left out.
    EXPECT_EQ(*result.header("content-type"), "application/json");
    EXPECT_EQ(result.header("x-local"), nullptr);
    EXPECT_EQ(remote.requests().size(), 0u);
    const auto stats = stats_of(server);
    EXPECT_EQ(stats.llm_requests, c.counted);
    EXPECT_EQ(stats.llm_input_tokens, 0u);
  }
}

// What happens when the local call fails depends on how the request got there. A fast-routed one
// can still go to the remote, while one that names the local model has nowhere else to go.
TEST(ChatRouting, LocalServerDown) {
  struct Case {
    const char* name;
    std::string model;
    std::string text;
    unsigned status;
    std::size_t local_failures;  // ERROR lines of the local call
    std::size_t warnings;        // fast-routing fallback lines
  };
  // In the last row the fast-routed attempt fails first, with one error and one warning. The
  // request then follows its model name, which leads to the same local server again, so a second
  // error is logged and the client gets a 502.
  const Case cases[] = {
      {"fast-routed falls back to remote", "gpt-4o", "ls -la", 200, 1, 1},
      {"explicit local fails", kLocalModel, "hello", 502, 1, 0},
      {"explicit local tried twice after a fast-routed attempt", kLocalModel, "ls -la", 502, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer remote;
    remote.script({200, {}, R"({"from":"remote"})"});
    auto config = chat_config(remote.url(), "http://127.0.0.1:" + std::to_string(unused_port()));
    LogCapture log;
    RunningServer server(config);

    auto result = post_chat(server, chat_body(c.model, c.text));
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(count_containing(log, "ERROR quillfen::server: Local LLM failed (model=local-model elapsed="),
              c.local_failures);
    EXPECT_EQ(count_containing(log, "connect=true timeout=false): "), c.local_failures);
    // The start and the end of the warning are counted separately, because the error text between
    // them depends on the platform.
    EXPECT_EQ(count_containing(log,
                               "WARN quillfen::server: Fast routing (non-stream): local LLM unavailable "
                               "(Upstream error: Failed to call local LLM: "),
              c.warnings);
    EXPECT_EQ(count_containing(log, "), falling back to remote"), c.warnings);
    if (c.status == 200) {
      EXPECT_EQ(result.body, R"({"from":"remote"})");
      ASSERT_EQ(remote.requests().size(), 1u);
      // The remote gets the client's request as received, not the local copy.
      EXPECT_NE(remote.requests()[0].body.find("\"model\":\"gpt-4o\""), std::string::npos);
    } else {
      // Holds for the last row too: its warning speaks of falling back to remote, but the model
      // name keeps the request local.
      EXPECT_EQ(remote.requests().size(), 0u);
      EXPECT_EQ(result.body.rfind(R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call local LLM: )", 0), 0u)
          << result.body;
    }
    EXPECT_EQ(stats_of(server).llm_requests, 0u);
    // Counts client requests, not attempts, so two failed local calls still add one.
    EXPECT_EQ(server.requests_processed(), 1u);
  }
}

TEST(ChatRouting, LocalUsageCountedUnderModelAndProfile) {
  ScriptedServer remote;
  ScriptedServer local;
  local.script({200, {}, usage_body("120", "30")});
  auto config = chat_config(remote.url(), local.url());
  config.api_key_profiles.push_back({"team", "team-key-123456", {}, false});
  LogCapture log;
  RunningServer server(config);

  // The client asks for gpt-4o, but the tokens are booked under local-model, the model that
  // answered, and under the profile of the client's key.
  auto result = post_chat(server, chat_body("gpt-4o", "ls -la"), {{"authorization", "Bearer team-key-123456"}});
  EXPECT_EQ(result.status, 200u);
  ASSERT_EQ(local.requests().size(), 1u);
  // The client's key serves only to find the profile here; it is not handed to the local server.
  EXPECT_EQ(local.requests()[0].header("authorization"), nullptr);
  const auto stats = stats_of(server);
  EXPECT_EQ(stats.llm_requests, 1u);
  EXPECT_EQ(stats.llm_input_tokens, 120u);
  EXPECT_EQ(stats.llm_output_tokens, 30u);
  ASSERT_EQ(stats.per_model.count(kLocalModel), 1u);
  EXPECT_EQ(stats.per_model.at(kLocalModel).input_tokens, 120u);
  ASSERT_EQ(stats.per_profile.count("team"), 1u);
  EXPECT_EQ(stats.per_profile.at("team").requests, 1u);
  EXPECT_EQ(stats.per_profile.at("team").output_tokens, 30u);
  EXPECT_EQ(count_containing(log, "INFO quillfen::server: Local LLM complete (model=local-model elapsed="), 1u);
}

}  // namespace
}  // namespace qf::test
