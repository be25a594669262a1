// The Ollama-compatible passthrough: the base URL, the relays, failures and
// authentication.
#include <gtest/gtest.h>

#include "chat_test_support.hpp"
#include "proxy/ollama.hpp"

namespace qf::test {
namespace {

// Each case builds a configuration and checks the address derived from it. An upstream named
// exactly "local" supplies the URL, less its trailing "/v1"; otherwise the chat endpoint does,
// less its trailing "/v1/chat/completions". Either suffix may repeat, and trailing slashes are cut
// only after the suffix step.
TEST(Ollama, BaseUrl) {
  struct Case {
    std::optional<std::pair<std::string, std::string>> upstream;  // name, url
    std::string endpoint;
    std::string expected;
  };
  const std::string chat = "http://h:2/v1/chat/completions";
  const Case cases[] = {
      {std::pair{"local", "http://h:1/v1"}, chat, "http://h:1"},
      {std::pair{"local", "http://h:1/v1/"}, chat, "http://h:1/v1"},
      {std::pair{"local", "http://h:1/v1/v1"}, chat, "http://h:1"},
      {std::pair{"local", "http://h:1//"}, chat, "http://h:1"},
      {std::pair{"Local", "http://h:1/v1"}, chat, "http://h:2"},
      {std::nullopt, chat, "http://h:2"},
      {std::nullopt, chat + "/", "http://h:2/v1/chat/completions"},
      {std::nullopt, chat + "/v1/chat/completions", "http://h:2"},
      {std::nullopt, "http://h:2/api/", "http://h:2/api"},
      {std::nullopt, "/v1/chat/completions", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    Config config;
    config.llm.endpoint = c.endpoint;
    config.upstreams.push_back({"remote", "http://r/v1", std::nullopt, std::nullopt, {}});
    if (c.upstream) config.upstreams.push_back({c.upstream->first, c.upstream->second, std::nullopt, std::nullopt, {}});
    EXPECT_EQ(ollama_base_url(config), c.expected);
  }
}

// Each case scripts one answer on the local server, sends one request through the proxy and checks
// both directions. The short paths and those with /api must reach the same target: /ollama/ps and
// /ollama/api/ps both arrive as /api/ps.
TEST(Ollama, RelaysStatusAndBody) {
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    unsigned status;
    std::string answer;
    const char* expected_target;
  };
  // The non-JSON bodies, one with control bytes, would be rejected or altered if the relay parsed
  // them in either direction.
  const Case cases[] = {
      {"GET", "/ollama/ps", "", 200, R"({"models":[]})", "/api/ps"},
      {"GET", "/ollama/tags", "", 500, "internal error, not JSON", "/api/tags"},
      {"POST", "/ollama/show", "not json \x01\x02 {\"name\":\"q\"}", 404, R"({"error":"model not found"})",
       "/api/show"},
      // The paths of the official clients, whose host ends in /ollama.
      {"GET", "/ollama/api/ps", "", 200, R"({"models":[]})", "/api/ps"},
      {"GET", "/ollama/api/tags", "", 200, R"({"models":[{"name":"q"}]})", "/api/tags"},
      {"POST", "/ollama/api/show", R"({"model":"q"})", 200, R"({"details":{}})", "/api/show"},
      {"GET", "/ollama/api/version", "", 200, R"({"version":"0.5.1"})", "/api/version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ScriptedServer remote;
    ScriptedServer local;
    local.script({c.status, {{"content-type", "text/plain"}, {"x-ollama", "1"}}, c.answer});
    // Declared after the scripted servers, so it is destroyed before the addresses it forwards to
    // go away.
    RunningServer server(chat_config(remote.url(), local.url()));

    auto result = http_request(server.port(), c.method, c.path,
                               {{"authorization", "Bearer tok"}, {"content-type", "text/plain"}, {"x-custom", "1"}},
                               c.body);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.body, c.answer);
    // Fatal, because the next check dereferences the pointer. The scripted answer says text/plain,
    // yet the client must see application/json, even for the plain-text 500.
    ASSERT_NE(result.header("content-type"), nullptr);
    EXPECT_EQ(*result.header("content-type"), "application/json");
    EXPECT_EQ(result.header("x-ollama"), nullptr);
    ASSERT_EQ(local.requests().size(), 1u);
    const auto received = local.requests()[0];
    EXPECT_EQ(received.method, c.method);
    EXPECT_EQ(received.target, c.expected_target);
    EXPECT_EQ(received.body, c.body);
    // The client's headers stay behind, so its bearer token is not handed to the local server.
    EXPECT_EQ(received.header("authorization"), nullptr);
    EXPECT_EQ(received.header("content-type"), nullptr);
    EXPECT_EQ(received.header("x-custom"), nullptr);
    // Passthrough traffic must not create a per-model entry in the statistics.
    EXPECT_EQ(stats_of(server).per_model.size(), 0u);
  }
}

TEST(Ollama, LocalServerStopped) {
  ScriptedServer remote;
  RunningServer server(chat_config(remote.url(), "http://127.0.0.1:" + std::to_string(unused_port())));
  auto result = http_request(server.port(), "GET", "/ollama/ps");
  EXPECT_EQ(result.status, 502u);
  // Only the start of the message is compared; the rest depends on how the connection failed.
  const std::string head =
      R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Ollama passthrough failed: )";
  EXPECT_EQ(result.body.rfind(head, 0), 0u) << result.body;
}

TEST(Ollama, RejectedKeyNeverReachesTheLocalServer) {
  struct Case {
    const char* method;
    const char* path;
    std::optional<std::string> authorization;
    std::string line;
  };
  // A missing header and an unknown key give different reasons in the log. The unknown key appears
  // only as its first eight characters: "other-key-9999" becomes "other-ke" and an ellipsis.
  const Case cases[] = {
      {"GET", "/ollama/tags", std::nullopt,
       "key=<missing-or-malformed> reason=missing-or-malformed-bearer configured_profiles=1"},
      {"POST", "/ollama/show", "Bearer other-key-9999",
       "key=other-ke\u2026 reason=key-not-in-api_key_profiles configured_profiles=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ScriptedServer remote;
    ScriptedServer local;
    auto config = chat_config(remote.url(), local.url());
    // This one profile is what the expected configured_profiles=1 counts.
    config.api_key_profiles.push_back({"team", "team-key-123456", {}, false});
    LogCapture log;
    RunningServer server(config);

    net::Headers headers;
    if (c.authorization) headers.push_back({"authorization", *c.authorization});
    auto result = http_request(server.port(), c.method, c.path, headers, "{}");
    EXPECT_EQ(result.status, 401u);
    EXPECT_EQ(result.body,
              R"({"error":{"code":"UNAUTHORIZED","message":"Unauthorized: Invalid or missing API key"}})");
    EXPECT_EQ(local.requests().size(), 0u);
    const auto lines = lines_containing(log, "Auth rejected");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "WARN quillfen::server: Auth rejected (check_auth): " + c.line);

    // The same request with the configured key passes, which shows that the key alone caused the
    // 401. The local server's total of one then confirms that the rejected request never got
    // there.
    auto accepted = http_request(server.port(), c.method, c.path, {{"authorization", "Bearer team-key-123456"}}, "{}");
    EXPECT_EQ(accepted.status, 200u);
    EXPECT_EQ(local.requests().size(), 1u);
  }
}

}  // namespace
}  // namespace qf::test
