// The route table, the cross-origin layer and the documents that need no
// upstream, through the real listener.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>

#include "server_fixture.hpp"

namespace qf::test {
namespace {

// Sends real requests over loopback for the routes the proxy answers by itself, and compares
// bodies as exact text, so member order counts as well as values. Each test starts its own server
// from small_config, which is why the counters can be expected at zero. expect_cors holds the
// header checks that several tests share. The last two tests leave the request helper aside: one
// drives a single connection by hand, the other uses the curl command to speak HTTP/2.
constexpr std::string_view kHealth = R"({"service":"quillfen","status":"healthy","version":"0.1.0"})";
// Compared as one string, so the order of the names and the missing blanks after the commas
// matter.
constexpr std::string_view kVary = "origin,access-control-request-method,access-control-request-headers";

// With "*" the cross-origin layer answers every request with `*`, as before
// origins could be limited.
Config small_config() {
  Config config;
  config.server.cors_allowed_origins = {"*"};
  // Also listed among the remote's models below, which lets the model list test show how a
  // duplicate is handled.
  config.llm.model = "local-model";
  config.server.upstream_url = "https://upstream.invalid/v1";
  // The two upstreams are opposites: this one has a key and no user agent, the next an agent and
  // no key, so the statistics show both forms of each field.
  config.upstreams.push_back({"remote", "https://remote.invalid/v1", std::string("sk-secret"),
                              std::nullopt, {"gpt-4o", "local-model", "o1"}});
  config.upstreams.push_back({"local", "http://127.0.0.1:1/v1", std::nullopt,
                              std::string("agent/1"), {"Qwen"}});
  return config;
}

// The ASSERT macros return from the enclosing function, so this helper must return void, and a
// missing header ends only the helper, not the test that called it.
void expect_cors(const HttpResult& result) {
  ASSERT_NE(result.header("access-control-allow-origin"), nullptr);
  EXPECT_EQ(*result.header("access-control-allow-origin"), "*");
  ASSERT_NE(result.header("vary"), nullptr);
  EXPECT_EQ(*result.header("vary"), kVary);
}

TEST(BasicRoutes, StatusTableWithCrossOriginHeaders) {
  RunningServer server(small_config());
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    std::string_view body;
  };
  // Health answers several methods and ignores the query, but a trailing slash makes it another
  // path and gives 404. A known path with the wrong method gives 405. The OPTIONS row carries no
  // preflight headers and still gets an empty 200.
  const Case cases[] = {
      {"GET", "/health", 200, kHealth},
      {"POST", "/health", 200, kHealth},
      {"DELETE", "/health?x=1", 200, kHealth},
      {"GET", "/v1/other", 404, ""},
      {"GET", "/health/", 404, ""},
      {"GET", "/ollama/show", 405, ""},
      {"POST", "/ollama/ps", 405, ""},
      {"OPTIONS", "/v1/chat/completions", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto result = http_request(server.port(), c.method, c.target);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.body, c.body);
    // A 405 must carry the cross-origin headers too; for the 404 rows they are not checked.
    if (c.status != 404) expect_cors(result);
  }
  EXPECT_EQ(server.requests_processed(), 0u);
}

// Sends what a browser would before a cross-origin POST. Two of the four headers are covered by
// expect_cors, the other two are checked here.
TEST(BasicRoutes, PreflightAnswerCarriesAllFourHeaders) {
  RunningServer server(small_config());
  auto result = http_request(server.port(), "OPTIONS", "/v1/chat/completions",
                             {{"origin", "http://example.test"},
                              {"access-control-request-method", "POST"}});
  EXPECT_EQ(result.status, 200u);
  EXPECT_EQ(result.body, "");
  expect_cors(result);
  ASSERT_NE(result.header("access-control-allow-methods"), nullptr);
  EXPECT_EQ(*result.header("access-control-allow-methods"), "GET,POST,OPTIONS");
  ASSERT_NE(result.header("access-control-allow-headers"), nullptr);
  EXPECT_EQ(*result.header("access-control-allow-headers"), "*");
  EXPECT_EQ(server.requests_processed(), 0u);
}

TEST(BasicRoutes, HealthIsJson) {
  RunningServer server(small_config());
  auto result = http_request(server.port(), "GET", "/health");
  ASSERT_NE(result.header("content-type"), nullptr);
  EXPECT_EQ(*result.header("content-type"), "application/json");
}

TEST(BasicRoutes, ModelListDocument) {
  RunningServer server(small_config());
  auto result = http_request(server.port(), "POST", "/v1/models");
  EXPECT_EQ(result.status, 200u);
  // The proxy's own model comes first, then those of the upstreams in configuration order.
  // "local-model" is configured twice but listed once, under its first owner, so five names become
  // four entries. The route takes POST as well.
  EXPECT_EQ(result.body,
            R"({"data":[{"created":1700000000,"id":"local-model","object":"model","owned_by":"quillfen-local"},)"
            R"({"created":1700000000,"id":"gpt-4o","object":"model","owned_by":"remote"},)"
            R"({"created":1700000000,"id":"o1","object":"model","owned_by":"remote"},)"
            R"({"created":1700000000,"id":"Qwen","object":"model","owned_by":"local"}],"object":"list"})");
}

TEST(BasicRoutes, FreshStatisticsDocument) {
  RunningServer server(small_config());
  auto result = http_request(server.port(), "GET", "/stats");
  EXPECT_EQ(result.status, 200u);
  // Pins every figure of an unused server. The local_llm address is a default, since small_config
  // sets only the model there. The key is reported only as has_api_key.
  EXPECT_EQ(
      result.body,
      R"({"image_pipeline_enabled":true,)"
      R"("llm":{"input_tokens":0,"output_tokens":0,"requests":0,"stream_input_tokens":0,"stream_output_tokens":0,"stream_requests":0,"total_tokens":0},)"
      R"("local":{"input_tokens_estimated":0,"requests":0},)"
      R"("local_llm":"http://localhost:8081/v1/chat/completions",)"
      R"("per_model":{},"per_profile":{},)"
      R"("remote":{"bypass_requests":0,"input_tokens":0,"output_tokens":0,"requests":0,"stream_input_tokens":0,"stream_mid_errors":0,"stream_output_tokens":0,"stream_requests":0,"total_input_tokens":0,"total_output_tokens":0,"total_tokens":0},)"
      R"("requests_processed":0,"tool_execution_enabled":true,"upstream":"https://upstream.invalid/v1",)"
      R"("upstreams":[{"has_api_key":true,"models":["gpt-4o","local-model","o1"],"name":"remote","url":"https://remote.invalid/v1","user_agent":null},)"
      R"({"has_api_key":false,"models":["Qwen"],"name":"local","url":"http://127.0.0.1:1/v1","user_agent":"agent/1"}]})");
  // Searches the whole document, so the key may not turn up under some other member either.
  EXPECT_EQ(result.body.find("sk-secret"), std::string::npos);
}

TEST(BasicRoutes, KeepAliveServesSeveralRequestsOnOneConnection) {
  RunningServer server(small_config());
  namespace beast = boost::beast;
  namespace http = beast::http;
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(std::chrono::seconds(10));
  stream.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
  // Lives outside the loop because a read may take in more bytes than one response needs; the
  // surplus has to be there for the next read.
  beast::flat_buffer buffer;
  for (int i = 0; i < 3; ++i) {
    // 11 is Beast's notation for HTTP/1.1, where connections persist by default; the same stream
    // is used for all three rounds.
    http::request<http::empty_body> req{http::verb::get, "/health", 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(stream, req);
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    EXPECT_EQ(res.body(), kHealth);
    EXPECT_TRUE(res.keep_alive());
  }
}

// Returns what the command printed, or an empty string if it could not be started. The exit status
// is dropped, so callers judge by the text; they append 2>&1 to have error messages in it too.
std::string run_command(const std::string& command) {
  std::string output;
  // The deleter is pclose, since a stream from popen must not be closed with fclose; unique_ptr
  // does not call it on null.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return output;
  std::array<char, 4096> buffer{};
  while (auto n = fread(buffer.data(), 1, buffer.size(), pipe.get())) output.append(buffer.data(), n);
  return output;
}

TEST(BasicRoutes, CleartextHttp2WithPriorKnowledge) {
  RunningServer server(small_config());
  // Prior knowledge makes curl speak HTTP/2 from the first byte, without an upgrade. -i puts the
  // status line and headers into the output searched below, and --max-time keeps a stuck server
  // from hanging the test.
  const auto output = run_command("curl -s -i --max-time 10 --http2-prior-knowledge " +
                                  server.url("/health") + " 2>&1");
  EXPECT_NE(output.find("HTTP/2 200"), std::string::npos) << output;
  EXPECT_NE(output.find("access-control-allow-origin: *"), std::string::npos) << output;
  EXPECT_NE(output.find(kHealth), std::string::npos) << output;
  const auto missing = run_command("curl -s -i --max-time 10 --http2-prior-knowledge " +
                                   server.url("/nope") + " 2>&1");
  EXPECT_NE(missing.find("HTTP/2 404"), std::string::npos) << missing;
}

}  // namespace
}  // namespace qf::test
