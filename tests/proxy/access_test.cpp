// Cross-origin and Host limits, and the statistics bound, through the real
// listener with the default configuration.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>

#include "chat_test_support.hpp"

namespace qf::test {
namespace {

// Bodies are compared whole, so the wording and the key order are both fixed for clients.
constexpr std::string_view kForbiddenOrigin =
    R"({"error":{"code":"FORBIDDEN_ORIGIN","message":"Forbidden: requests from this origin are not allowed"}})";
constexpr std::string_view kForbiddenHost =
    R"({"error":{"code":"FORBIDDEN_HOST","message":"Forbidden: the Host header names neither a loopback address nor an allowed host"}})";

// One request with the given Host header (the fixture's client always sends 127.0.0.1).
HttpResult request_as(unsigned short port, const std::string& method, const std::string& target,
                      const std::string& host) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(std::chrono::seconds(20));
  stream.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  http::request<http::empty_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, host);
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  HttpResult result;
  result.status = res.result_int();
  // Walking the fields keeps a repeated header as separate entries, which a lookup by name would
  // hide.
  for (const auto& field : res) result.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  result.body = res.body();
  return result;
}

// Runs the command through the shell and returns what it writes to standard output until the pipe
// closes. Error output is included only if the command redirects it. A pipe that cannot be opened
// gives an empty string, and the exit status is dropped because pclose runs as the pointer's
// deleter, so callers have to judge by the text.
std::string run_command(const std::string& command) {
  std::string output;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return output;
  std::array<char, 4096> buffer{};
  while (auto n = fread(buffer.data(), 1, buffer.size(), pipe.get())) output.append(buffer.data(), n);
  return output;
}

// Sends a chat, a preflight and a statistics request with the same foreign origin. Locals are
// destroyed in reverse order, so the log capture and both scripted servers outlive the running
// server that uses them.
TEST(Access, RefusedOriginReachesNoUpstream) {
  LogCapture log;
  ScriptedServer remote;
  ScriptedServer local;
  RunningServer server(chat_config(remote.url(), local.url()));
  const net::Headers evil = {{"origin", "https://evil.example"}};

  const auto chat = post_chat(server, chat_body("gpt-4o", "hello"), evil);
  EXPECT_EQ(chat.status, 403u);
  EXPECT_EQ(chat.body, kForbiddenOrigin);
  // Without this header a browser keeps the answer from the page, even though the body explains
  // the refusal.
  EXPECT_EQ(chat.header("access-control-allow-origin"), nullptr);
  const auto preflight = http_request(server.port(), "OPTIONS", kChatPath,
                                      {{"origin", "https://evil.example"}, {"access-control-request-method", "POST"}});
  EXPECT_EQ(preflight.status, 403u);
  EXPECT_EQ(preflight.body, kForbiddenOrigin);
  const auto stats = http_request(server.port(), "GET", "/stats", evil);
  EXPECT_EQ(stats.status, 403u);

  // Empty request lists on both sides and a processed count of zero show that the refusal comes
  // before routing and before the statistics.
  EXPECT_TRUE(remote.requests().empty());
  EXPECT_TRUE(local.requests().empty());
  EXPECT_EQ(server.requests_processed(), 0u);
  // One line for each of the three requests; the preflight is logged like the others.
  EXPECT_EQ(count_containing(log, R"(Request refused: origin "https://evil.example" is not allowed)"), 3u);
}

TEST(Access, AllowedOriginIsEchoed) {
  ScriptedServer remote;
  ScriptedServer local;
  RunningServer server(chat_config(remote.url(), local.url()));
  const auto chat = post_chat(server, chat_body("gpt-4o", "hello"), {{"origin", "http://localhost:5173"}});
  EXPECT_EQ(chat.status, 200u);
  ASSERT_NE(chat.header("access-control-allow-origin"), nullptr);
  EXPECT_EQ(*chat.header("access-control-allow-origin"), "http://localhost:5173");
  ASSERT_NE(chat.header("vary"), nullptr);
  // rfind from position 0 tests for a prefix. The answer depends on the origin, so a cache must
  // not hand one origin's copy to another, and Vary has to name it.
  EXPECT_EQ(chat.header("vary")->rfind("origin,", 0), 0u);
  EXPECT_EQ(remote.requests().size(), 1u);

  const auto stats = http_request(server.port(), "GET", "/stats", {{"origin", "http://127.0.0.1:3000"}});
  EXPECT_EQ(stats.status, 200u);
  ASSERT_NE(stats.header("access-control-allow-origin"), nullptr);
  EXPECT_EQ(*stats.header("access-control-allow-origin"), "http://127.0.0.1:3000");

  // SDKs and curl send no Origin: answered as always.
  const auto plain = http_request(server.port(), "GET", "/stats");
  EXPECT_EQ(plain.status, 200u);
  ASSERT_NE(plain.header("access-control-allow-origin"), nullptr);
  EXPECT_EQ(*plain.header("access-control-allow-origin"), "*");
}

// No upstream is configured, which is enough here because the accepted rows ask only for pages the
// service answers itself.
TEST(Access, HostOfALoopbackService) {
  auto config = Config{};
  config.server.allowed_hosts = {"quillfen.lan"};
  RunningServer server(config);
  const std::string port = std::to_string(server.port());
  struct Case {
    const char* method;
    const char* target;
    std::string host;
    unsigned status;
  };
  // The allowed name is stored without a port and still matches a header that carries one. The
  // host 127.0.0.1.evil.example would pass a check that compared only the start of the name, and
  // /health answers under a foreign host as well.
  const Case cases[] = {
      {"GET", "/stats", "evil.example:" + port, 403},
      {"POST", "/v1/models", "127.0.0.1.evil.example", 403},
      {"GET", "/stats", "localhost:" + port, 200},
      {"GET", "/stats", "[::1]:" + port, 200},
      {"GET", "/stats", "quillfen.lan:" + port, 200},
      {"GET", "/health", "evil.example", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.target);
    const auto result = request_as(server.port(), c.method, c.target, c.host);
    EXPECT_EQ(result.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(result.body, kForbiddenHost);
    }
  }
  // HTTP/2 names the host in :authority.
  const auto h2 = run_command("curl -s -i --max-time 10 --http2-prior-knowledge -H 'Host: evil.example' " +
                              server.url("/stats") + " 2>&1");
  // The -i option prints the status line and headers ahead of the body, so one string serves both
  // searches. This step needs a curl with HTTP/2 support on the machine.
  EXPECT_NE(h2.find("HTTP/2 403"), std::string::npos) << h2;
  EXPECT_NE(h2.find(kForbiddenHost), std::string::npos) << h2;
}

TEST(Access, StatisticsKeepAtMostTheConfiguredModels) {
  ScriptedServer remote;
  ScriptedServer local;
  auto config = chat_config(remote.url(), local.url());
  config.server.stats_max_models = 2;
  RunningServer server(config);
  for (const char* model : {"gpt-a", "gpt-b", "gpt-c", "gpt-d"}) {
    EXPECT_EQ(post_chat(server, chat_body(model, "hello")).status, 200u);
  }
  const Stats stats = stats_of(server);
  // The limit of 2 counts named models: gpt-a and gpt-b get their own entries, while gpt-c and
  // gpt-d share the collective one, which makes three entries and two shared requests.
  ASSERT_EQ(stats.per_model.size(), 3u);
  EXPECT_EQ(stats.per_model.at("gpt-a").requests, 1u);
  EXPECT_EQ(stats.per_model.at("(other models)").requests, 2u);
  const auto document = http_request(server.port(), "GET", "/stats");
  // The search expects the collective entry directly after the opening brace, thus ahead of the
  // named models. The raw string needs the delimiter x because its text contains a parenthesis
  // followed by a quote.
  EXPECT_NE(document.body.find(R"x("per_model":{"(other models)":{)x"), std::string::npos) << document.body;
}

}  // namespace
}  // namespace qf::test
