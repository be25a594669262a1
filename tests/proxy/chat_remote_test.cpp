// Non-streamed forwarding to the remote upstream, through the routing and
// through the bypass: what the upstream receives, what the client gets back,
// what is counted and logged.
#include <gtest/gtest.h>

#include <regex>

#include "chat_test_support.hpp"

namespace qf::test {
namespace {

// Sent to the proxy to ask for the bypass. BypassHeaderValues pins which values switch it on, and
// the forwarding test checks that the header itself never reaches the upstream.
constexpr const char* kBypass = "x-quillfen-bypass";

// Lets a test run one scenario twice, through the normal routing and with the bypass header added.
// Expectations that differ between the two are picked by comparing with one of these values.
enum class Path { Remote, Bypass };

// Puts a newline after each captured line, the last included, so that a regular expression ending
// in \n can demand that nothing follows its match on that line.
std::string joined(const LogCapture& log) {
  std::string all;
  for (const auto& line : log.lines()) all += line + "\n";
  return all;
}

// Takes the headers by value, so the caller's list stays as it was and a braced list can be passed
// straight in. For Path::Remote the header is left out altogether rather than sent as false.
net::Headers with_path(Path path, net::Headers headers = {}) {
  if (path == Path::Bypass) headers.push_back({kBypass, "true"});
  return headers;
}

// Every combination of case and path gets fresh fakes and a fresh proxy, because the fakes collect
// the requests they receive and the test expects to find exactly one.
TEST(ChatRemote, AuthorizationAndUserAgentForwarding) {
  struct Case {
    const char* name;
    std::string model;
    std::optional<std::string> client_value;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"upstream key wins over the client's value", "gpt-keyed", "Bearer client-tok", "Bearer sk-up"},
      {"upstream key without a client value", "gpt-keyed", std::nullopt, "Bearer sk-up"},
      {"client value passed on", "gpt-4o", "Bearer client-tok", "Bearer client-tok"},
      {"another scheme passed on unchanged", "gpt-4o", "Basic YWJj", "Basic YWJj"},
      {"none without either", "gpt-4o", std::nullopt, std::nullopt},
  };
  for (const Path path : {Path::Remote, Path::Bypass}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (path == Path::Bypass ? " (bypass)" : ""));
      ScriptedServer remote;
      ScriptedServer local;
      auto config = chat_config(remote.url(), local.url());
      // This second upstream is the same fake server under another base path, so the request
      // target alone tells which upstream was chosen: gpt-keyed must arrive at
      // /keyed/chat/completions, while gpt-4o goes to the default /v1/chat/completions.
      config.upstreams.push_back({"keyed", remote.url() + "/keyed", std::string("sk-up"),
                                  std::string("agent/7"), {"gpt-keyed"}});
      RunningServer server(config);

      net::Headers headers = with_path(path, {{"x-custom", "1"}, {"user-agent", "client/1"}});
      // Adds the header only when the case has a value, so that nullopt tests a header that is
      // really absent and not an empty one.
      if (c.client_value) headers.push_back({"authorization", *c.client_value});
      auto result = post_chat(server, chat_body(c.model, "hello"), headers);
      EXPECT_EQ(result.status, 200u);
      // Has to be an ASSERT: with no recorded request, the index on the next line would be out of
      // range.
      ASSERT_EQ(remote.requests().size(), 1u);
      // requests() returns a new vector, so the element is copied out here; a plain reference into
      // the temporary would dangle, and so would the header pointers taken from it below.
      const auto received = remote.requests()[0];
      EXPECT_EQ(received.method, "POST");
      const bool keyed = c.model == "gpt-keyed";
      EXPECT_EQ(received.target, keyed ? "/keyed/chat/completions" : "/v1/chat/completions");
      ASSERT_NE(received.header("content-type"), nullptr);
      EXPECT_EQ(*received.header("content-type"), "application/json");
      // Comparing the value alone would miss a second header. The count proves that the upstream's
      // own key replaces the client's value instead of being sent next to it.
      EXPECT_EQ(received.count("authorization"), c.expected ? 1u : 0u);
      if (c.expected) {
        EXPECT_EQ(*received.header("authorization"), *c.expected);
      }
      // The client's other headers are not passed on, neither an arbitrary one nor the one that
      // asks for the bypass.
      EXPECT_EQ(received.header("x-custom"), nullptr);
      EXPECT_EQ(received.header(kBypass), nullptr);
      if (keyed) {
        ASSERT_NE(received.header("user-agent"), nullptr);
        EXPECT_EQ(*received.header("user-agent"), "agent/7");
      } else if (const auto* agent = received.header("user-agent")) {
        EXPECT_NE(*agent, "client/1");
      }
      // The text "hello" is not fast-routed, so the local server stays idle on both paths.
      EXPECT_EQ(local.requests().size(), 0u);
    }
  }
}

TEST(ChatRemote, ErrorStatusRelayedWithRateLimitAndRetryHeadersOnly) {
  const std::string body = R"({"error":{"message":"slow down","type":"rate_limit"}})";
  for (const Path path : {Path::Remote, Path::Bypass}) {
    SCOPED_TRACE(path == Path::Bypass ? "bypass" : "remote");
    ScriptedServer remote;
    // The headers cover the filter's edges: a name in mixed case, a value outside ASCII,
    // x-request-limit-day next to the near miss x-requests-limit, both retry headers, and an
    // x-request-id given twice.
    remote.script({429,
                   {{"content-type", "text/plain"},
                    {"X-RateLimit-Remaining-Requests", "0"},
                    {"x-ratelimit-reset-tokens", "\xc3\xa9"},
                    {"x-request-limit-day", "100"},
                    {"x-requests-limit", "5"},
                    {"Retry-After", "7"},
                    {"retry-after-ms", "6500"},
                    {"x-request-id", "req-1"},
                    {"x-request-id", "req-2"}},
                   body});
    ScriptedServer local;
    LogCapture log;
    RunningServer server(chat_config(remote.url(), local.url()));

    auto result = post_chat(server, chat_body("gpt-4o", "hello"), with_path(path));
    EXPECT_EQ(result.status, 429u);
    EXPECT_EQ(result.body, body);
    ASSERT_NE(result.header("content-type"), nullptr);
    // The upstream said text/plain; the client gets application/json in any case, while status and
    // body come through unchanged.
    EXPECT_EQ(*result.header("content-type"), "application/json");
    ASSERT_NE(result.header("x-ratelimit-remaining-requests"), nullptr);
    EXPECT_EQ(*result.header("x-ratelimit-remaining-requests"), "0");
    ASSERT_NE(result.header("x-request-limit-day"), nullptr);
    // Its name fits, but its value is the two bytes C3 A9, which are not ASCII, so the header is
    // dropped and not relayed in damaged form.
    EXPECT_EQ(result.header("x-ratelimit-reset-tokens"), nullptr);
    // One letter separates this name from the x-request-limit headers that are relayed, so a
    // looser match on the name would fail here.
    EXPECT_EQ(result.header("x-requests-limit"), nullptr);
    ASSERT_NE(result.header("retry-after"), nullptr);
    EXPECT_EQ(*result.header("retry-after"), "7");
    ASSERT_NE(result.header("retry-after-ms"), nullptr);
    EXPECT_EQ(*result.header("retry-after-ms"), "6500");
    EXPECT_EQ(result.header("x-request-id"), nullptr);
    if (path == Path::Remote) {
      ASSERT_NE(result.header("x-quillfen-request-id"), nullptr);
      // The upstream's id comes back under the proxy's own header name and only through the
      // routing. Of the two ids sent, the first one is used.
      EXPECT_EQ(*result.header("x-quillfen-request-id"), "req-1");
      // The elapsed time varies, so the pattern asks only for digits with one decimal. The closing
      // \n relies on joined() and makes sure that the line ends after the status.
      EXPECT_TRUE(std::regex_search(
          joined(log),
          std::regex(R"(INFO quillfen::server: Non-stream complete \(model=gpt-4o elapsed=\d+\.\ds status=429 Too Many Requests\)\n)")));
    } else {
      EXPECT_EQ(result.header("x-quillfen-request-id"), nullptr);
      EXPECT_EQ(count_containing(log, "Non-stream complete"), 0u);
    }
    const auto stats = stats_of(server);
    // An error answer still creates the model's entry, since its rate-limit headers are
    // remembered.
    ASSERT_EQ(stats.per_model.count("gpt-4o"), 1u);
    const auto& limits = stats.per_model.at("gpt-4o").rate_limits;
    // Two entries and no more: the retry headers are relayed to the client but not stored, and the
    // header with the non-ASCII value is missing here too. The keys are in lower case although the
    // upstream wrote one of them in mixed case.
    EXPECT_EQ(limits.size(), 2u);
    EXPECT_EQ(limits.count("x-ratelimit-remaining-requests"), 1u);
    EXPECT_EQ(limits.count("x-request-limit-day"), 1u);
  }
}

// Checks which token values are taken from a successful answer's usage and when the request itself
// counts. The body must reach the client unchanged in every case, whatever the counting makes of
// it.
TEST(ChatRemote, UsageCounting) {
  struct Case {
    const char* name;
    std::string body;
    // Whether the body parses as JSON. On the routed path this decides if the request is counted
    // at all; on the bypass it makes no difference.
    bool json;
    std::uint64_t input;
    std::uint64_t output;
  };
  // Each token field is judged separately and becomes zero unless it is a non-negative integer.
  // With "12.0" and "3" the input counts as 0 while the output still counts as 3.
  const Case cases[] = {
      {"integers", usage_body("12", "3"), true, 12, 3},
      {"fraction part", usage_body("12.0", "3"), true, 0, 3},
      {"negative", usage_body("-5", "-1"), true, 0, 0},
      {"text and null", usage_body("\"12\"", "null"), true, 0, 0},
      {"no usage", R"({"id":"c1"})", true, 0, 0},
      {"not JSON", "plain words", false, 0, 0},
  };
  for (const Path path : {Path::Remote, Path::Bypass}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (path == Path::Bypass ? " (bypass)" : ""));
      ScriptedServer remote;
      remote.script({200, {{"x-ratelimit-limit-requests", "60"}}, c.body});
      ScriptedServer local;
      RunningServer server(chat_config(remote.url(), local.url()));

      auto result = post_chat(server, chat_body("gpt-4o", "hello"), with_path(path));
      EXPECT_EQ(result.status, 200u);
      EXPECT_EQ(result.body, c.body);
      const auto stats = stats_of(server);
      // Take the body "plain words": the bypass counts one request with zero tokens, while the
      // routed path counts none. With a JSON body both paths count one, even if it has no usage.
      const bool counted = path == Path::Bypass || c.json;
      EXPECT_EQ(stats.remote_requests, path == Path::Remote && c.json ? 1u : 0u);
      EXPECT_EQ(stats.bypass_requests, path == Path::Bypass ? 1u : 0u);
      EXPECT_EQ(stats.remote_input_tokens, c.input);
      EXPECT_EQ(stats.remote_output_tokens, c.output);
      // The entry exists even for a routed answer that was not JSON and whose request count is
      // zero, because storing the rate limits creates it.
      ASSERT_EQ(stats.per_model.count("gpt-4o"), 1u);
      const auto& model = stats.per_model.at("gpt-4o");
      EXPECT_EQ(model.requests, counted ? 1u : 0u);
      EXPECT_EQ(model.input_tokens, c.input);
      // Rate limits are remembered whether or not the body was JSON.
      ASSERT_EQ(model.rate_limits.count("x-ratelimit-limit-requests"), 1u);
      EXPECT_EQ(model.rate_limits.at("x-ratelimit-limit-requests"), "60");
      // This counter rises for a body that is not JSON as well, so it can be higher than the sum
      // of the per-route request counters.
      EXPECT_EQ(server.requests_processed(), 1u);
    }
  }
}

// A client key that matches a configured profile books the request and its tokens under that
// profile's name, on the bypass just as through the routing.
TEST(ChatRemote, ProfileNameFromTheBearerKey) {
  struct Case {
    std::string authorization;
    bool profile_counted;
  };
  // The scheme is accepted in both spellings, and the profile is found either way.
  const Case cases[] = {
      {"Bearer team-key-123456", true},
      {"bearer team-key-123456", true},
  };
  for (const Path path : {Path::Remote, Path::Bypass}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.authorization);
      ScriptedServer remote;
      remote.script({200, {}, usage_body("4", "2")});
      ScriptedServer local;
      auto config = chat_config(remote.url(), local.url());
      config.api_key_profiles.push_back({"team", "team-key-123456", {}, false});
      RunningServer server(config);

      auto result = post_chat(server, chat_body("gpt-4o", "hello"),
                              with_path(path, {{"authorization", c.authorization}}));
      EXPECT_EQ(result.status, 200u);
      ASSERT_EQ(remote.requests().size(), 1u);
      // Finding the profile does not use up the key: the upstream has none of its own here, so it
      // receives the client's value exactly as sent, including the case of the scheme.
      EXPECT_EQ(*remote.requests()[0].header("authorization"), c.authorization);
      const auto stats = stats_of(server);
      ASSERT_EQ(stats.per_profile.count("team"), 1u);
      EXPECT_EQ(stats.per_profile.at("team").requests, 1u);
      EXPECT_EQ(stats.per_profile.at("team").input_tokens, 4u);
    }
  }
}

// Only the word true switches the bypass on, in any mix of upper and lower case. Other values
// behave as if the header were absent.
TEST(ChatRemote, BypassHeaderValues) {
  struct Case {
    std::optional<std::string> value;
    bool bypass;
  };
  // "ttrue" makes sure that the whole value is compared, since a search for true inside it would
  // succeed.
  const Case cases[] = {
      {"true", true}, {"TRUE", true}, {"tRuE", true},        {"yes", false},
      {"1", false},   {"ttrue", false}, {std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<absent>"));
    ScriptedServer remote;
    ScriptedServer local;
    LogCapture log;
    RunningServer server(chat_config(remote.url(), local.url()));

    net::Headers headers;
    if (c.value) headers.push_back({kBypass, *c.value});
    // The text matters: "ls -la" goes to the local server unless bypassed, so the server that
    // receives the request shows whether the bypass took effect.
    auto result = post_chat(server, chat_body("gpt-4o", "ls -la"), headers);
    EXPECT_EQ(result.status, 200u);
    EXPECT_TRUE(log.contains(std::string("INFO quillfen::server: Chat completion request: model=gpt-4o, "
                                         "messages=1, stream=false, bypass=") +
                             (c.bypass ? "true" : "false")));
    const auto stats = stats_of(server);
    EXPECT_EQ(stats.bypass_requests, c.bypass ? 1u : 0u);
    // Without bypass the SHELL question is fast-routed to the local server.
    EXPECT_EQ(stats.llm_requests, c.bypass ? 0u : 1u);
    EXPECT_EQ(remote.requests().size(), c.bypass ? 1u : 0u);
    EXPECT_EQ(local.requests().size(), c.bypass ? 0u : 1u);
  }
}

// Both ways of failing give the client a 502, but the message tells a call that never got through
// from an answer that broke off while being read.
TEST(ChatRemote, UpstreamUnreachableOrBroken) {
  struct Case {
    const char* name;
    Path path;
    bool down;  // else the answer breaks off inside its body
    std::string message_prefix;
    // Only a failed call on the routed path writes the connect error line; a bypassed call or a
    // body that breaks off does not.
    std::size_t error_lines;
  };
  const Case cases[] = {
      {"remote down", Path::Remote, true, "Upstream error: Failed to call upstream: ", 1},
      {"bypass down", Path::Bypass, true, "Upstream error: Failed to call upstream: ", 0},
      {"remote body cut", Path::Remote, false, "Upstream error: Failed to read upstream response: ", 0},
      {"bypass body cut", Path::Bypass, false, "Upstream error: Failed to read upstream response: ", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Promises 100 bytes, sends 9 and closes. The proxy has already seen a 200 status when the
    // body ends early, which makes this a read failure and not a call failure.
    FakeServer broken([](const RecordedRequest&, Connection& connection) {
      connection.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"usage\":");
      connection.close();
    });
    ScriptedServer local;
    // For the "down" cases the address points at a port where nobody listens, so the connection
    // itself fails.
    const std::string remote_url =
        c.down ? "http://127.0.0.1:" + std::to_string(unused_port()) : broken.url();
    LogCapture log;
    RunningServer server(chat_config(remote_url, local.url()));

    auto result = post_chat(server, chat_body("gpt-4o", "hello"), with_path(c.path));
    EXPECT_EQ(result.status, 502u);
    const std::string head = R"({"error":{"code":"UPSTREAM_ERROR","message":")" + c.message_prefix;
    // Only the start of the body is compared, because the rest holds the text of the underlying
    // error, which depends on the platform.
    EXPECT_EQ(result.body.rfind(head, 0), 0u) << result.body;
    EXPECT_EQ(count_containing(log, "ERROR quillfen::server: Non-stream connect failed (model=gpt-4o elapsed="),
              c.error_lines);
    // The ~5 matches the five characters of "hello", not the size of the JSON request around it.
    EXPECT_EQ(count_containing(log, "s body_bytes=~5 connect=true timeout=false): "), c.error_lines);
    const auto stats = stats_of(server);
    // A failed call leaves no trace in the model, remote or bypass counters; only the number of
    // processed requests goes up.
    EXPECT_EQ(stats.per_model.size(), 0u);
    EXPECT_EQ(stats.bypass_requests + stats.remote_requests, 0u);
    EXPECT_EQ(server.requests_processed(), 1u);
  }
}

// The statistics document after a local answer, a remote answer and a bypass
// with a body that is not JSON.
TEST(ChatRemote, StatsDocumentAfterAMix) {
  ScriptedServer remote;
  ScriptedServer local;
  // The local answer has its own token numbers, 120 and 30 against 12 and 3 from the remote, so
  // each sum in the document shows which answers went into it.
  local.script({200, {}, usage_body("120", "30")});
  auto config = chat_config(remote.url(), local.url());
  config.api_key_profiles.push_back({"team", "team-key-123456", {}, false});
  RunningServer server(config);
  const net::Headers auth = {{"authorization", "Bearer team-key-123456"}};

  EXPECT_EQ(post_chat(server, chat_body("gpt-4o", "ls -la"), auth).status, 200u);
  // Scripting replaces the fake's reply for the requests that follow, so this has to stand before
  // the request it is meant for.
  remote.script({200, {{"x-ratelimit-remaining-tokens", "990"}}, usage_body("12", "3")});
  EXPECT_EQ(post_chat(server, chat_body("gpt-4o", "hello"), auth).status, 200u);
  // Not JSON, yet the bypass still counts it as a request with zero tokens, and its rate-limit
  // header replaces the stored 990 with 980.
  remote.script({200, {{"x-ratelimit-remaining-tokens", "980"}}, "not json"});
  auto bypass = auth;
  bypass.push_back({kBypass, "true"});
  EXPECT_EQ(post_chat(server, chat_body("gpt-4o", "hello"), bypass).status, 200u);
  // With profiles configured, a request without a key is refused. It is not counted, which is why
  // requests_processed stays at 3 below.
  EXPECT_EQ(post_chat(server, chat_body("gpt-4o", "hello")).status, 401u);

  const auto document = http_request(server.port(), "GET", "/stats").body;
  // The team profile adds up all three answers: 120 + 12 + 0 = 132 input and 30 + 3 + 0 = 33
  // output tokens, 165 in total. The gpt-4o entry has two requests because it includes the
  // bypassed one, while "requests" under "remote" counts only the routed one.
  const std::string expected[] = {
      R"("llm":{"input_tokens":120,"output_tokens":30,"requests":1,"stream_input_tokens":0,)"
      R"("stream_output_tokens":0,"stream_requests":0,"total_tokens":150},)",
      R"("local":{"input_tokens_estimated":0,"requests":0},)",
      R"("per_model":{"gpt-4o":{"input_tokens":12,"output_tokens":3,)"
      R"("rate_limits":{"x-ratelimit-remaining-tokens":"980"},"requests":2,"stream_requests":0,)"
      R"("total_tokens":15},"local-model":{"input_tokens":120,"output_tokens":30,"rate_limits":{},)"
      R"("requests":1,"stream_requests":0,"total_tokens":150}},)",
      R"("per_profile":{"team":{"input_tokens":132,"output_tokens":33,"requests":3,)"
      R"("stream_requests":0,"total_tokens":165}},)",
      R"("remote":{"bypass_requests":1,"input_tokens":12,"output_tokens":3,"requests":1,)"
      R"("stream_input_tokens":0,"stream_mid_errors":0,"stream_output_tokens":0,)"
      R"("stream_requests":0,"total_input_tokens":12,"total_output_tokens":3,"total_tokens":15},)",
      R"("requests_processed":3,)",
  };
  // Searching for parts leaves other fields of the document open, but the key order and the
  // compact form inside each part must match exactly.
  for (const auto& part : expected) EXPECT_NE(document.find(part), std::string::npos) << part << "\n" << document;
}

}  // namespace
}  // namespace qf::test

namespace qf::test {
namespace {

TEST(ChatRemote, HeadTimeOutIsACallFailure) {
  Signal release;
  // Takes the request and sends nothing until released, with 5 seconds as the upper limit. That
  // must stay longer than the proxy's timeout of 1 second, or the connection could end before the
  // timeout fires.
  FakeServer silent([&](const RecordedRequest&, Connection& connection) { connection.wait(release, 5s); });
  ScriptedServer local;
  auto config = chat_config(silent.url(), local.url());
  config.server.upstream_timeout_secs = 1;
  LogCapture log;
  RunningServer server(config);

  auto result = post_chat(server, chat_body("gpt-4o", "hello"));
  // Frees the fake's handler at once, so that the test need not sit out the rest of the 5 seconds
  // when the servers shut down.
  release.raise();
  EXPECT_EQ(result.status, 502u);
  EXPECT_EQ(result.body.rfind(R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call upstream: )", 0), 0u)
      << result.body;
  // connect=false with timeout=true marks an upstream that accepted the connection but did not
  // answer in time; a refused connection logs the opposite pair.
  EXPECT_EQ(count_containing(log, "body_bytes=~5 connect=false timeout=true): "), 1u);
}

// Bypass changes nothing for a streamed request but the request line.
TEST(ChatRemote, StreamedRequestIgnoresBypass) {
  ScriptedServer remote;
  remote.script({200, {{"content-type", "text/event-stream"}}, "data: {\"id\":\"c1\"}\n\ndata: [DONE]\n\n"});
  ScriptedServer local;
  LogCapture log;
  RunningServer server(chat_config(remote.url(), local.url()));

  // The extra text is placed after the messages array and before the closing brace, hence its
  // leading comma.
  auto result = post_chat(server, chat_body("gpt-4o", "hello", R"(,"stream":true)"), {{kBypass, "true"}});
  EXPECT_EQ(result.status, 200u);
  EXPECT_TRUE(log.contains("Chat completion request: model=gpt-4o, messages=1, stream=true, bypass=true"));
  ASSERT_EQ(remote.requests().size(), 1u);
  EXPECT_NE(remote.requests()[0].body.find("\"stream\":true"), std::string::npos);
  const auto stats = stats_of(server);
  // Although the request line reports bypass=true, the request is counted as a normal remote
  // stream and not as a bypass.
  EXPECT_EQ(stats.bypass_requests, 0u);
  EXPECT_EQ(stats.remote_stream_requests, 1u);
}

}  // namespace
}  // namespace qf::test
